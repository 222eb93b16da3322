/*
 * Keeps two bounded lists of paths, one for each kind of dialog, and looks a path up by exact
 * text.
 */
#include "core/dialog_choices.hpp"

#include <algorithm>

namespace varn::desktop {

void DialogChoices::record(DialogKind kind, const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  auto& kept = kind == DialogKind::open ? opened_ : saved_;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    kept.push_back(path);
    // Each pass adds one path at most, so a single pop restores the bound; a repeated path takes
    // another place.
    if (kept.size() > kKept) kept.pop_front();
  }
}

bool DialogChoices::answered(DialogKind kind, std::string_view path) const {
  std::lock_guard lock(mutex_);
  const auto& kept = kind == DialogKind::open ? opened_ : saved_;
  return std::find(kept.begin(), kept.end(), path) != kept.end();
}

}  // namespace varn::desktop
