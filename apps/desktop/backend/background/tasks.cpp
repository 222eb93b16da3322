/*
 * Spawns the schedule loop on the given runtime, with its own shared hold on the app handle.
 */
#include "background/tasks.hpp"

#include "cmd/schedules/loops.hpp"

namespace varn::desktop {

void start_background_tasks(std::shared_ptr<AppHandle> app, async::Runtime& runtime, BackgroundOptions options) {
  async::spawn_callable(runtime, [app, time = options.time]() { return cmd::run_schedule_loop(app, time); });
}

}  // namespace varn::desktop
