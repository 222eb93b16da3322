// Keeping the copied world consistent while a running server keeps writing it: before the
// archive is written the server is asked to save and stop writing; afterwards, exactly one
// request switches saving back on, whichever way the backup ends.
#pragma once

#include "varn/backup/manifest.hpp"
#include "varn/result.hpp"

#include <atomic>
#include <optional>
#include <string>

namespace varn::backup {

// How the engine reaches a server. Called only from the thread running the backup; flush and
// resume may block it while the server answers.
class ConsistencyControl {
 public:
  virtual ~ConsistencyControl() = default;
  // True while a server runs that can be asked to save its world.
  virtual bool is_running() = 0;
  // True also while it starts or stops: its world may change, but it cannot be asked to save.
  virtual bool is_active() { return is_running(); }
  // Saving off and a full save; an error text when the server did not confirm it.
  virtual Result<void, std::string> flush() = 0;
  // Saving back on; an error text when that failed.
  virtual Result<void, std::string> resume() = 0;
};

// No server is supervised: never running, flush and resume succeed at once.
class NoServerControl final : public ConsistencyControl {
 public:
  bool is_running() override { return false; }
  Result<void, std::string> flush() override { return {}; }
  Result<void, std::string> resume() override { return {}; }
};

// A resume owed to the server. Releasing it (explicitly, or by destruction) calls `resume`
// at most once.
class FlushGuard {
 public:
  FlushGuard(ConsistencyControl& control, Consistency consistency, bool armed)
      : control_(&control), consistency_(consistency), armed_(armed) {}
  ~FlushGuard();
  FlushGuard(const FlushGuard&) = delete;
  FlushGuard& operator=(const FlushGuard&) = delete;

  Consistency consistency() const noexcept { return consistency_; }
  bool armed() const noexcept { return armed_.load(); }

 private:
  friend std::optional<std::string> release_flush_guard(FlushGuard& guard);
  ConsistencyControl* control_;
  Consistency consistency_;
  std::atomic<bool> armed_;
};

// Asks the control whether the server runs, flushes when it does, and decides the backup's
// consistency. Never fails: a failed flush means a live copy (warned in the log), and so does a
// server that is starting or stopping (it is not flushed).
FlushGuard begin_flush(ConsistencyControl& control);

// Requests the owed resume, once. A failed resume is logged at error level and its text
// returned, so the caller can tell the user to switch saving back on.
std::optional<std::string> release_flush_guard(FlushGuard& guard);

}  // namespace varn::backup
