/*
 * Runs the open server's scheduled tasks and sends their warnings. After each tick the loop starts
 * a pass, which works out the window of time to cover, copies the task list and, for each task,
 * either runs it, sends one warning or does nothing. WindowTracker carries the previous pass's
 * times from one pass to the next so that windows join up. Settings are locked only to copy the
 * tasks and to record a run, not while a task is running.
 */
#include "background/loops.hpp"

#include <algorithm>
#include <vector>

#include "core/log_targets.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "shared/schedules/runner.hpp"
#include "varn/log/log.hpp"
#include "varn/schedule/schedule.hpp"
#include "varn/settings/server_list.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop::background {

namespace fs = std::filesystem;
using schedule::Instant;
using schedule::LocalDateTime;
using settings::ScheduledTask;
using std::chrono::milliseconds;

namespace {

// Whole milliseconds, so that all the times compared here have the same precision.
Instant instant_of(const platform::Clock& clock) { return std::chrono::time_point_cast<milliseconds>(clock.now()); }

// The window of one pass: trigger moments after `from` up to and including `to` count.
struct Window {
  LocalDateTime from;
  LocalDateTime to;
};

// The pass sets last_now when it fixes its window, and the loop sets last_end afterwards, also
// when the pass threw.
struct WindowTracker {
  std::optional<Instant> last_now;  // `now` of the previous pass
  std::optional<Instant> last_end;  // the clock when that pass had finished

  Window next(Instant now, const date::time_zone* zone) const {
    return {LocalDateTime{zone, scheduler_window_start(now, last_now, last_end)}, LocalDateTime{zone, now}};
  }
};

bool trigger_is_every(const ScheduledTask& task) {
  return std::holds_alternative<settings::Trigger::Every>(task.trigger.value);
}

bool is_due(const ScheduledTask& task, const Window& window) {
  // A repeating task that has never run has no earlier run to count from, so it is due in the
  // first pass that sees it.
  if (trigger_is_every(task) && !task.last_run_ms) return true;
  auto moment = schedule::next_run(task, window.from);
  return moment && moment->get_sys_time() <= window.to.get_sys_time();
}

// The first warning whose moment falls in the window, smallest number of minutes first.
std::optional<std::uint32_t> due_warning(const ScheduledTask& task, const LocalDateTime& next, const Window& window) {
  std::vector<std::uint32_t> minutes = task.warn_minutes;
  std::sort(minutes.begin(), minutes.end());
  minutes.erase(std::unique(minutes.begin(), minutes.end()), minutes.end());
  for (std::uint32_t w : minutes) {
    const Instant at = next.get_sys_time() - std::chrono::minutes(w);
    if (at > window.from.get_sys_time() && at <= window.to.get_sys_time()) return w;
  }
  return std::nullopt;
}

async::Task<void> send_warning(AppState& state, const ScheduledTask& task, std::uint32_t minutes) {
  auto sup = state.require_supervisor();
  if (!sup) co_return;
  // Warnings are console commands, so they are sent only while the server is running.
  if ((*sup)->current_state() != supervisor::ServerState::running) co_return;
  // A warning that cannot be sent is no failure of the task.
  auto sending = supervisor::send_console_command(*sup, schedule::format_task_warning(task.action, minutes));
  (void)co_await std::move(sending);
}

async::Task<void> record_run(AppState& state, const fs::path& folder, const std::string& id,
                             const platform::Clock& clock) {
  {
    auto s = state.lock_settings();
    settings::ServerEntry& entry = settings::touch_server(*s, folder, clock);
    // Looked up again by id, because the list may have been edited while the task ran. If the task
    // has been removed, there is nothing to stamp.
    auto task = std::find_if(entry.schedules.begin(), entry.schedules.end(),
                             [&](const ScheduledTask& t) { return t.id == id; });
    if (task != entry.schedules.end()) task->last_run_ms = platform::now_unix_ms(clock);
  }
  auto saving = state.persist_settings();
  co_await std::move(saving);
}

// Whether `folder` is still the open server's: a task of one server never runs on another.
bool still_open(AppState& state, const fs::path& folder) {
  auto open = state.require_open_server_dir();
  return open && *open == folder;
}

async::Task<void> schedule_pass(std::shared_ptr<AppHandle> app, const BackgroundTime& time, WindowTracker& windows) {
  AppState& state = app->state();
  auto open = state.require_open_server_dir();
  if (!open) co_return;
  const fs::path folder = std::move(open).value();
  // A copy, so the loop below can wait on tasks while the settings are changed elsewhere.
  std::vector<ScheduledTask> tasks;
  {
    auto s = state.lock_settings();
    if (const settings::ServerEntry* entry = settings::find_server(*s, folder)) tasks = entry->schedules;
  }
  const Instant now = instant_of(*time.clock);
  const Window window = windows.next(now, time.zone);
  // Set before any task runs, so moments that pass during a long task fall into the next window,
  // and an exception does not make this window run again.
  windows.last_now = now;

  for (const ScheduledTask& task : tasks) {
    // The first run after this window, which is the one warnings count down to. A task with no
    // further run is skipped.
    auto next = schedule::next_run(task, window.to);
    if (!next) continue;
    if (is_due(task, window)) {
      // Checked before each task because an earlier one may have taken long enough for the user to
      // switch servers. The remaining tasks belong to the old server, so the whole pass stops.
      if (!still_open(state, folder)) break;
      auto running = shared::run_scheduled_task(app, task);
      Result<void> ran = co_await std::move(running);
      if (!ran) {
        const VarnError& error = ran.error();
        log::warn(kBackupsLogTarget, format_error_log_line(error), {{"task", task.name}});
        json::Value payload = json::Value::array({task.name, error.title});
        app->emitter().emit("schedule:failed", payload);
      }
      // Recorded after failure as well as success. The `continue` below means a task that was due
      // gets no warning in the same pass.
      auto recording = record_run(state, folder, task.id, *time.clock);
      co_await std::move(recording);
      continue;
    }
    if (auto minutes = due_warning(task, *next, window)) {
      if (!still_open(state, folder)) break;
      auto warning = send_warning(state, task, *minutes);
      co_await std::move(warning);
    }
  }
}

}  // namespace

// With 15-second ticks, a pass at 100 s that ended at 140 s is followed by one at 155 s: the gap
// since its end is 15 s, so the window starts at 100 s and covers the busy time. Had the next pass
// come at 200 s, the gap of 60 s would exceed 30 s and the window would start at 185 s.
schedule::Instant scheduler_window_start(schedule::Instant now, std::optional<schedule::Instant> last_now,
                                         std::optional<schedule::Instant> last_end) {
  const Instant usual = now - kSchedulerTick;
  if (!last_now || !last_end) return usual;
  if (*last_now >= now || *last_end > now) return usual;   // the clock was set back
  if (now - *last_end > 2 * kSchedulerTick) return usual;  // slept, or the clock jumped ahead
  return std::min(usual, *last_now);
}

async::Task<void> run_schedule_loop(std::shared_ptr<AppHandle> app, BackgroundTime time) {
  WindowTracker windows;
  for (;;) {
    auto pause = time.sleep(kSchedulerTick);
    co_await std::move(pause);
    try {
      auto pass = schedule_pass(app, time, windows);
      co_await std::move(pass);
    } catch (const std::exception& e) {
      // The loop outlives any one pass.
      log::error(kBackupsLogTarget, "a scheduler pass failed", {{"error", error_chain_text(e)}});
    }
    // Taken after the pass, failed or not, so that time spent running tasks is not mistaken for
    // sleep or a clock jump.
    windows.last_end = instant_of(*time.clock);
  }
}

}  // namespace varn::desktop::background
