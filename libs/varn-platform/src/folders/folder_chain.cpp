#include "varn/platform/folder_tree.hpp"

#include <cstdint>

namespace varn::platform {

Result<const Folder*, IoError> FolderChain::at(const std::vector<std::string>& names, std::size_t count, bool make) {
  std::size_t common = 0;
  while (common < names_.size() && common < count && names_[common] == names[common]) ++common;
  while (!held_.empty() && held_.back().depth > common) held_.pop_back();
  names_.resize(held_.empty() ? 0 : held_.back().depth);
  while (names_.size() < count) {
    const Folder& parent = held_.empty() ? root_ : held_.back().folder;
    const std::string& name = names[names_.size()];
    if (make) {
      if (auto made = make_folder_at(parent, name); !made) return made.error();
    }
    auto next = open_subfolder(parent, name);
    if (!next) return next.error();
    names_.push_back(name);
    held_.push_back({names_.size(), std::move(next.value())});
    if (held_.size() > kHeldFolders) let_one_go();
  }
  return held_.empty() ? &root_ : &held_.back().folder;
}

// Lets go of the folder whose absence leaves the shortest way to open again, never the deepest:
// the folders held thin out towards the root, so climbing back from any depth reopens few.
void FolderChain::let_one_go() {
  std::size_t chosen = 0;
  std::size_t shortest = SIZE_MAX;
  for (std::size_t i = 0; i + 1 < held_.size(); ++i) {
    std::size_t gap = held_[i + 1].depth - (i == 0 ? 0 : held_[i - 1].depth);
    if (gap < shortest) {
      shortest = gap;
      chosen = i;
    }
  }
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(chosen));
}

}  // namespace varn::platform
