#include "background/start.hpp"

#include <chrono>

#include "background/loops.hpp"
#include "shared/update/update.hpp"

namespace varn::desktop::background {

namespace {

// Its arguments live in the coroutine's own frame, not in the lambda that starts it.
async::Task<void> check_for_updates_later(std::shared_ptr<AppHandle> app, BackgroundTime time) {
  co_await time.sleep(std::chrono::seconds(5));
  co_await shared::startup_update_check(std::move(app));
}

}  // namespace

void start_background_tasks(std::shared_ptr<AppHandle> app, async::Runtime& runtime, BackgroundOptions options) {
  async::spawn_callable(runtime, [app, time = options.time]() { return run_schedule_loop(app, time); });
  // Decided once: the configuration does not change while the program runs.
  if (shared::wants_startup_update_check(app->state())) {
    async::spawn_callable(runtime, [app, time = options.time]() { return check_for_updates_later(app, time); });
  }
  async::spawn_callable(runtime, [app, time = options.time]() { return run_automatic_backups(app, time); });
}

}  // namespace varn::desktop::background
