#include "varn/backup/consistency.hpp"

#include "varn/log/log.hpp"

namespace varn::backup {
namespace {
constexpr std::string_view kTarget = "varn_backup::consistency";
}

FlushGuard::~FlushGuard() {
  // Reached on the way out of a failed or interrupted backup: never let it end the process.
  try {
    release_flush_guard(*this);
  } catch (...) {
    log::error(kTarget,
               "could not re-enable world saving after a backup \xE2\x80\x94 run `save-on` in the server console",
               {{"error", "the request to switch saving back on failed"}});
  }
}

FlushGuard begin_flush(ConsistencyControl& control) {
  if (!control.is_running()) {
    if (!control.is_active()) return FlushGuard(control, Consistency::ServerStopped, false);
    log::warn(kTarget, "server is starting or stopping and cannot save its world; backing up live");
    return FlushGuard(control, Consistency::Live, false);
  }
  auto flushed = control.flush();
  if (flushed) return FlushGuard(control, Consistency::Flushed, true);
  log::warn(kTarget, "server would not confirm a world flush; backing up live", {{"error", flushed.error()}});
  // The flush switches saving off before it waits, so a resume is owed either way.
  return FlushGuard(control, Consistency::Live, true);
}

std::optional<std::string> release_flush_guard(FlushGuard& guard) {
  if (!guard.armed_.exchange(false)) return std::nullopt;
  auto resumed = guard.control_->resume();
  if (resumed) return std::nullopt;
  log::error(kTarget,
             "could not re-enable world saving after a backup \xE2\x80\x94 run `save-on` in the server console",
             {{"error", resumed.error()}});
  return resumed.error();
}

}  // namespace varn::backup
