// Scheduled task records: a trigger (every N minutes, or daily at a local time), an
// action (restart, backup with a label, console command), warning minutes and the last
// run. Readers follow the varn::json record rules and throw json::ReadError.
#pragma once

#include "varn/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace varn::settings {

// The variants live outside their enclosing records so that they are complete (and
// default-constructible) where the std::variant members are declared.
struct TriggerEvery {
  std::uint32_t minutes = 0;
  bool operator==(const TriggerEvery&) const = default;
};
// The last hour and minute of a day's clock: a daily time beyond them is never run.
inline constexpr std::uint32_t kLastHour = 23;
inline constexpr std::uint32_t kLastMinute = 59;

struct TriggerDaily {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  bool operator==(const TriggerDaily&) const = default;
};

struct Trigger {
  using Every = TriggerEvery;
  using Daily = TriggerDaily;
  std::variant<Every, Daily> value;
  bool operator==(const Trigger&) const = default;
};

struct ActionRestart {
  bool operator==(const ActionRestart&) const = default;
};
struct ActionBackup {
  std::string label;
  bool operator==(const ActionBackup&) const = default;
};
struct ActionCommand {
  std::string command;
  bool operator==(const ActionCommand&) const = default;
};

struct Action {
  using Restart = ActionRestart;
  using Backup = ActionBackup;
  using Command = ActionCommand;
  std::variant<Restart, Backup, Command> value;
  bool operator==(const Action&) const = default;
};

struct ScheduledTask {
  std::string id;
  std::string name;
  bool enabled = false;
  Trigger trigger;
  Action action;
  std::vector<std::uint32_t> warn_minutes;
  std::optional<std::uint64_t> last_run_ms;
  bool operator==(const ScheduledTask&) const = default;
};

// A server's `schedules` value in the settings file: a JSON array of tasks, each whole number
// brought into its setting's range (a daily hour to 0..23, a minute to 0..59, the others to
// their width), so a hand edit beyond it costs only that value.
std::vector<ScheduledTask> deserialize_scheduled_tasks(const json::Value& value);
// One task as a command gives it, an object or an array of its seven values; a number beyond
// its width is refused.
ScheduledTask deserialize_scheduled_task(const json::Value& value);
Trigger deserialize_schedule_trigger(const json::Value& value);
Action deserialize_schedule_action(const json::Value& value);

// Every key in declared order: id, name, enabled, trigger, action, warnMinutes, lastRunMs.
json::Value scheduled_task_to_json(const ScheduledTask& task);
json::Value scheduled_tasks_to_json(const std::vector<ScheduledTask>& tasks);
// The compact JSON text of a task list, as the schedule commands answer.
std::string serialize_scheduled_tasks(const std::vector<ScheduledTask>& tasks);

}  // namespace varn::settings
