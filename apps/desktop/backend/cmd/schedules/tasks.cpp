/*
 * Lists, saves, deletes and runs the scheduled tasks in the open server's settings entry. Saving
 * and deleting change the list under the settings lock, copy it out, persist after unlocking and
 * answer with the copy. Both consult schedule_changes under that lock, keyed by folder and task
 * id, so that calls handled out of order still end in the state the latest one asked for. Running
 * a task works on a copy and leaves the list to the runner.
 */
#include "cmd/schedules/tasks.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "cmd/schedules/wording.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/stored_values.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/commands.hpp"
#include "dispatch/reject.hpp"
#include "shared/schedules/runner.hpp"
#include "varn/backup/create.hpp"
#include "varn/platform/unicode.hpp"
#include "varn/schedule/schedule.hpp"
#include "varn/settings/server_list.hpp"

namespace varn::desktop::cmd {

namespace fs = std::filesystem;
using settings::ScheduledTask;

namespace {

// Callers use the returned path at once, which relies on reject not returning.
fs::path open_folder_or_reject(AppState& state) {
  auto folder = state.require_open_server_dir();
  if (!folder) reject(std::move(folder).error());
  return std::move(folder).value();
}

// The page makes a task's id: one beyond any it makes is refused as an argument.
ScheduledTask read_task(const json::Value& v) {
  ScheduledTask task = settings::deserialize_scheduled_task(v);
  // size() counts bytes, so an id with non-ASCII characters reaches the limit with fewer
  // characters.
  if (task.id.size() > kLongestTaskIdBytes)
    json::fail_invalid_length(task.id.size(), "an id of at most " + std::to_string(kLongestTaskIdBytes) + " bytes");
  return task;
}

std::string read_id(const Call& call) {
  return Args(call).required("id", [](const json::Value& v) { return json::read_string(v); });
}

// The key under which the saves and deletions of a task keep the order their calls arrived in.
std::string change_key(const fs::path& folder, const std::string& id) { return folder.string() + '\0' + id; }

}  // namespace

async::Task<void> list_schedules(Call& call) {
  AppState& state = call.app->state();
  const fs::path folder = open_folder_or_reject(state);
  std::vector<ScheduledTask> tasks;
  {
    auto s = state.lock_settings();
    // A server without a settings entry answers with an empty list, not an error.
    if (const settings::ServerEntry* entry = settings::find_server(*s, folder)) tasks = entry->schedules;
  }
  call.reply.resolve(settings::scheduled_tasks_to_json(tasks));
  co_return;
}

// Checks the whole task before taking the settings lock, so a refused task changes nothing. A name
// or command that is too long is refused, whereas a long backup label is silently cut.
async::Task<void> save_schedule(Call& call) {
  ScheduledTask task = Args(call).required("task", read_task);
  AppState& state = call.app->state();
  const fs::path folder = open_folder_or_reject(state);
  // Trimming serves only this test; the name is stored as it was sent, surrounding spaces
  // included.
  if (platform::trim_white_space(task.name).empty()) reject(record_error(state, unnamed_task_error()));
  if (longer_than(task.name, kLongestName))
    reject(record_error(state, too_long_error(ErrorComponent::schedule, "save schedule", "name", kLongestName)));
  // A daily time off the clock would be stored and then never run.
  if (auto valid = schedule::validate_trigger(task.trigger); !valid)
    reject(record_error(state, daily_time_error(valid.error().message)));
  if (auto* command = std::get_if<settings::Action::Command>(&task.action.value);
      command && longer_than(command->command, kLongestConsoleCommand)) {
    reject(record_error(state,
                        too_long_error(ErrorComponent::schedule, "save schedule", "command", kLongestConsoleCommand)));
  }
  // The label a backup keeps, as a manual backup's is cut.
  if (auto* backup = std::get_if<settings::Action::Backup>(&task.action.value))
    backup->label = std::string(platform::utf8_prefix(backup->label, backup::kMaxLabelBytes));

  std::vector<ScheduledTask> tasks;
  bool kept = true;
  {
    auto s = state.lock_settings();
    // A save overtaken by a later save or deletion of the task changes nothing.
    const std::string key = change_key(folder, task.id);
    // The check, the change and the call to made share one hold of the lock, so no other change
    // can come between them. If a deletion that arrived seventh has already been applied, a save
    // that arrived fifth is skipped and answers with the current list.
    if (state.schedule_changes().overtaken(key, call.arrival)) {
      if (const settings::ServerEntry* entry = settings::find_server(*s, folder)) tasks = entry->schedules;
    } else {
      kept = change_keeping_file_readable(*s, [&](settings::Settings& changed) {
        settings::ServerEntry& entry = settings::touch_server(changed, folder);
        auto same = std::find_if(entry.schedules.begin(), entry.schedules.end(),
                                 [&](const ScheduledTask& t) { return t.id == task.id; });
        // An edited task keeps its position and a new one goes to the end. The last run time must
        // be copied before the assignment overwrites the stored task, or a stale value from the
        // page would replace it.
        if (same != entry.schedules.end()) {
          task.last_run_ms = same->last_run_ms;  // the loop's to write
          *same = std::move(task);
        } else {
          entry.schedules.push_back(std::move(task));
        }
        tasks = entry.schedules;
      });
      // A save that was not kept is not marked as made, so it cannot cause an earlier call for the
      // same task to be skipped.
      if (kept) state.schedule_changes().made(key, call.arrival);
    }
  }
  if (!kept) reject(record_error(state, settings_full_error("save schedule")));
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
    const std::string key = change_key(folder, id);
    if (!state.schedule_changes().overtaken(key, call.arrival)) {
      // An unknown id erases nothing and is no error. The deletion is still marked as made, so an
      // earlier save of that id handled later cannot bring the task back.
      std::erase_if(entry.schedules, [&](const ScheduledTask& t) { return t.id == id; });
      state.schedule_changes().made(key, call.arrival);
    }
    tasks = entry.schedules;
  }
  // Reached by an overtaken call too, so its answer also waits for persisting.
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
      // Copied out because the run is awaited without the lock, and the stored entry may be edited
      // or deleted meanwhile.
      if (found != entry->schedules.end()) task = *found;
    }
  }
  // Recorded once the settings lock is released: the recorder takes a lock of its own.
  if (!task) reject(record_error(state, task_gone_error()));
  auto running = shared::run_scheduled_task(call.app, std::move(*task));
  // The page is answered only once the run has given its result, and a failed run rejects with its
  // own error.
  Result<void> ran = co_await std::move(running);
  if (!ran) reject(std::move(ran).error());
  call.reply.resolve(nullptr);
}

}  // namespace varn::desktop::cmd
