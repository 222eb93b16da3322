// The paths this run's native dialogs answered. A path the page sends as an import source or
// an export destination outside the server folder is used only when one of these dialogs gave
// it: the window shell (and the test bridge, standing in for it) record every answer here, and
// the file commands look the path up. The page alone can therefore never name such a path.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varn::desktop {

enum class DialogKind { open, save };

class DialogChoices {
 public:
  // The most answers kept of each kind; the oldest go first.
  static constexpr std::size_t kKept = 4096;

  void record(DialogKind kind, const std::vector<std::string>& paths);
  // Whether a dialog of that kind answered exactly this path text during this run.
  bool answered(DialogKind kind, std::string_view path) const;

 private:
  mutable std::mutex mutex_;  // a leaf lock: nothing else is taken while it is held
  std::deque<std::string> opened_;
  std::deque<std::string> saved_;
};

}  // namespace varn::desktop
