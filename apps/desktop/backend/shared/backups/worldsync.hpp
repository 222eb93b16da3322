// Keeping a running server's world consistent during a backup: the engine calls these on a
// blocking-pool thread, and each request runs as a task on the async runtime (where the
// supervisor lives) while the calling thread waits for its answer within a time limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "varn/async/runtime.hpp"
#include "varn/backup/consistency.hpp"
#include "varn/result.hpp"

namespace varn::supervisor {
class Supervisor;
}

namespace varn::desktop::shared {

using WorldSyncResult = varn::Result<void, std::string>;

struct WorldSyncTimes {
  std::chrono::milliseconds world_save{60'000};    // for the confirmation, once "save-all flush" is queued
  std::chrono::milliseconds flush_reply{65'000};   // how long flush blocks its caller
  std::chrono::milliseconds resume_reply{10'000};  // how long resume blocks its caller
};

// The save times for a world-save wait of `world_save` (the replies allow 5 s more).
WorldSyncTimes world_sync_times(std::chrono::milliseconds world_save);

// True for the server's own confirmation: the message after the line's "[time] [thread/LEVEL]: "
// prefix is "Saved the game" or "Saved the world" in any letter case. A player's chat line
// ("<Alex> Saved the game") never is.
bool is_world_save_confirmation(std::string_view line);

// "save-off", then "save-all flush", then waits for the confirmation among the lines that
// arrive after the flush was queued.
async::Task<WorldSyncResult> flush_world(std::shared_ptr<supervisor::Supervisor> supervisor,
                                         std::chrono::milliseconds world_save);
// "save-on"; success once the supervisor has taken it.
async::Task<WorldSyncResult> resume_world_saving(std::shared_ptr<supervisor::Supervisor> supervisor);

// Bound to the open server's supervisor for one backup or restore. is_running answers true
// only while the server runs; is_active also while it starts or stops.
class WorldSyncControl final : public backup::ConsistencyControl {
 public:
  WorldSyncControl(std::shared_ptr<supervisor::Supervisor> supervisor, async::Runtime& runtime,
                   WorldSyncTimes times = {});

  bool is_running() override;
  bool is_active() override;
  WorldSyncResult flush() override;
  WorldSyncResult resume() override;

 private:
  std::shared_ptr<supervisor::Supervisor> supervisor_;
  async::Runtime& runtime_;
  WorldSyncTimes times_;
};

}  // namespace varn::desktop::shared
