#include "cmd/schedules/tasks.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "app/recorder.hpp"
#include "app/state.hpp"
#include "cmd/schedules/runner.hpp"
#include "dispatch/args.hpp"
#include "dispatch/commands.hpp"
#include "dispatch/reject.hpp"
#include "varn/platform/unicode.hpp"
#include "varn/schedule/schedule.hpp"
#include "varn/settings/server_list.hpp"

namespace varn::desktop::cmd {

namespace fs = std::filesystem;
using settings::ScheduledTask;

namespace {

fs::path open_folder_or_reject(AppState& state) {
  auto folder = state.require_open_server_dir();
  if (!folder) reject(std::move(folder).error());
  return std::move(folder).value();
}

std::string read_id(const Call& call) {
  return Args(call).required("id", [](const json::Value& v) { return json::read_string(v); });
}

}  // namespace

VarnError unnamed_task_error() {
  return make_error(ErrorKind::invalid, ErrorComponent::schedule, "save schedule")
      .set_message("That task needs a name", "Give it something you will recognise later.");
}

VarnError daily_time_error(std::string_view why) {
  return make_error(ErrorKind::invalid, ErrorComponent::schedule, "save schedule")
      .set_message("That time isn't on the clock", "Pick a time of day between 00:00 and 23:59.")
      .set_technical_text(why);
}

VarnError task_gone_error() {
  return make_error(ErrorKind::notFound, ErrorComponent::schedule, "run schedule")
      .set_message("That task is gone", "It may have been deleted in another window.");
}

async::Task<void> list_schedules(Call& call) {
  AppState& state = call.app->state();
  const fs::path folder = open_folder_or_reject(state);
  std::vector<ScheduledTask> tasks;
  {
    auto s = state.lock_settings();
    if (const settings::ServerEntry* entry = settings::find_server(*s, folder)) tasks = entry->schedules;
  }
  call.reply.resolve(settings::scheduled_tasks_to_json(tasks));
  co_return;
}

async::Task<void> save_schedule(Call& call) {
  ScheduledTask task = Args(call).required(
      "task", [](const json::Value& v) { return settings::deserialize_scheduled_task(v); });
  AppState& state = call.app->state();
  const fs::path folder = open_folder_or_reject(state);
  if (platform::trim_white_space(task.name).empty()) reject(record_error(state, unnamed_task_error()));
  // A daily time off the clock would be stored and then never run.
  if (auto valid = schedule::validate_trigger(task.trigger); !valid)
    reject(record_error(state, daily_time_error(valid.error().message)));

  std::vector<ScheduledTask> tasks;
  {
    auto s = state.lock_settings();
    settings::ServerEntry& entry = settings::touch_server(*s, folder);
    auto same = std::find_if(entry.schedules.begin(), entry.schedules.end(),
                             [&](const ScheduledTask& t) { return t.id == task.id; });
    if (same != entry.schedules.end()) {
      task.last_run_ms = same->last_run_ms;  // the loop's to write
      *same = std::move(task);
    } else {
      entry.schedules.push_back(std::move(task));
    }
    tasks = entry.schedules;
  }
  auto saving = state.persist_settings();
  co_await std::move(saving);
  call.reply.resolve(settings::scheduled_tasks_to_json(tasks));
  co_return;
}

async::Task<void> delete_schedule(Call& call) {
  const std::string id = read_id(call);
  AppState& state = call.app->state();
  const fs::path folder = open_folder_or_reject(state);
  std::vector<ScheduledTask> tasks;
  {
    auto s = state.lock_settings();
    settings::ServerEntry& entry = settings::touch_server(*s, folder);
    std::erase_if(entry.schedules, [&](const ScheduledTask& t) { return t.id == id; });
    tasks = entry.schedules;
  }
  auto saving = state.persist_settings();
  co_await std::move(saving);
  call.reply.resolve(settings::scheduled_tasks_to_json(tasks));
  co_return;
}

async::Task<void> run_schedule_now(Call& call) {
  const std::string id = read_id(call);
  AppState& state = call.app->state();
  const fs::path folder = open_folder_or_reject(state);
  std::optional<ScheduledTask> task;
  {
    auto s = state.lock_settings();
    if (const settings::ServerEntry* entry = settings::find_server(*s, folder)) {
      auto found = std::find_if(entry->schedules.begin(), entry->schedules.end(),
                                [&](const ScheduledTask& t) { return t.id == id; });
      if (found != entry->schedules.end()) task = *found;
    }
  }
  // Recorded once the settings lock is released: the recorder takes a lock of its own.
  if (!task) reject(record_error(state, task_gone_error()));
  auto running = run_scheduled_task(call.app, std::move(*task));
  Result<void> ran = co_await std::move(running);
  if (!ran) reject(std::move(ran).error());
  call.reply.resolve(nullptr);
}

}  // namespace varn::desktop::cmd
