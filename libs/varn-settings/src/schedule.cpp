/*
 * Converts scheduled tasks to and from JSON. A template parameter carried through the field tables
 * chooses how numbers are read: single triggers and tasks use the exact mode, the list in the
 * settings file the clamped one. Triggers and actions are variants, stored as objects whose "type"
 * names the alternative, and the tag arrays serve both directions. Writing is the same for both
 * modes.
 */
#include "varn/settings/schedule.hpp"

#include <limits>

namespace varn::settings {
namespace {

using json::Absent;
using json::Field;
using json::Value;

// The "type" of each alternative, in the variant's order.
constexpr std::string_view kTriggerTags[] = {"every", "daily"};
constexpr std::string_view kActionTags[] = {"restart", "backup", "command"};
// Stops the build when an alternative is added without a tag. Only the count is checked: the order
// has to be kept by hand, since the variant's index selects the tag when writing.
static_assert(std::size(kTriggerTags) == std::variant_size_v<decltype(Trigger::value)>);
static_assert(std::size(kActionTags) == std::variant_size_v<decltype(Action::value)>);

// How numbers are read: exactly as a command's argument gives them (one out of range is refused),
// or from the settings file, brought into their setting's range so that a hand edit costs only
// that value.
enum class Numbers { exact, clamped };

// The bound hi belongs to the clamped read, where a larger number becomes hi. The exact read
// passes on the number as given, within what 32 bits hold.
template <Numbers N>
std::uint32_t u32_within(const Value& v, std::uint32_t hi = std::numeric_limits<std::uint32_t>::max()) {
  if constexpr (N == Numbers::clamped) {
    return json::read_clamped<std::uint32_t>(v, 0, hi);
  } else {
    return json::read_integer<std::uint32_t>(v);
  }
}

template <Numbers N>
std::uint64_t u64_within(const Value& v) {
  if constexpr (N == Numbers::clamped) {
    return json::read_clamped<std::uint64_t>(v, 0, std::numeric_limits<std::uint64_t>::max());
  } else {
    return json::read_integer<std::uint64_t>(v);
  }
}

// The tables are templates because their functions are fixed at compile time: each mode gets its
// own table with the matching number reader built in.
template <Numbers N>
const Field<Trigger::Every> kEveryFields[] = {
    {"minutes", [](Trigger::Every& t, const Value& v) { t.minutes = u32_within<N>(v); }, Absent::required,
     Absent::required},
};
// In clamped mode a late hour or minute is pulled back to kLastHour or kLastMinute, each on its
// own, so correcting one leaves the other as written.
template <Numbers N>
const Field<Trigger::Daily> kDailyFields[] = {
    {"hour", [](Trigger::Daily& t, const Value& v) { t.hour = u32_within<N>(v, kLastHour); }, Absent::required,
     Absent::required},
    {"minute", [](Trigger::Daily& t, const Value& v) { t.minute = u32_within<N>(v, kLastMinute); }, Absent::required,
     Absent::required},
};
// Action fields are text, with no range to apply, so one plain table serves both modes.
const Field<Action::Backup> kBackupFields[] = {
    {"label", [](Action::Backup& a, const Value& v) { a.label = json::read_string(v); }, Absent::required,
     Absent::required},
};
const Field<Action::Command> kCommandFields[] = {
    {"command", [](Action::Command& a, const Value& v) { a.command = json::read_string(v); }, Absent::required,
     Absent::required},
};

// Reads the tag first, because it decides which field table fits the rest of the object. Index 0
// is "every" by its place in kTriggerTags; the other branch takes "daily" and would also catch a
// third tag, so a new trigger needs its own branch.
template <Numbers N>
Trigger read_trigger(const Value& value) {
  json::Tag tag = json::read_tag(value, "internally tagged enum Trigger", kTriggerTags);
  if (tag.index == 0)
    return Trigger{json::read_variant<Trigger::Every>(tag, "struct variant Trigger::Every", kEveryFields<N>)};
  return Trigger{json::read_variant<Trigger::Daily>(tag, "struct variant Trigger::Daily", kDailyFields<N>)};
}

// The mode is handed on to the trigger, the warning minutes and the last run time. Only lastRunMs
// may be left out; a task that has not run has none.
template <Numbers N>
const Field<ScheduledTask> kTaskFields[] = {
    {"id", [](ScheduledTask& t, const Value& v) { t.id = json::read_string(v); }, Absent::required, Absent::required},
    {"name", [](ScheduledTask& t, const Value& v) { t.name = json::read_string(v); }, Absent::required,
     Absent::required},
    {"enabled", [](ScheduledTask& t, const Value& v) { t.enabled = json::read_bool(v); }, Absent::required,
     Absent::required},
    {"trigger", [](ScheduledTask& t, const Value& v) { t.trigger = read_trigger<N>(v); }, Absent::required,
     Absent::required},
    {"action", [](ScheduledTask& t, const Value& v) { t.action = deserialize_schedule_action(v); }, Absent::required,
     Absent::required},
    {"warnMinutes",
     [](ScheduledTask& t, const Value& v) {
       // Each list element is clamped separately, so one odd number does not cost the others.
       t.warn_minutes = json::read_list(v, [](const Value& m) { return u32_within<N>(m); });
     }},
    {"lastRunMs", [](ScheduledTask& t, const Value& v) { t.last_run_ms = json::read_optional(v, u64_within<N>); },
     Absent::use_default, Absent::required},
};

template <Numbers N>
ScheduledTask read_task(const Value& value) {
  return json::read_record<ScheduledTask>(value, "struct ScheduledTask", kTaskFields<N>);
}

}  // namespace

Trigger deserialize_schedule_trigger(const Value& value) { return read_trigger<Numbers::exact>(value); }

// Restart carries no data, hence its empty field list. The default case stands for index 2,
// "command"; an action added to kActionTags needs a case before it.
Action deserialize_schedule_action(const Value& value) {
  json::Tag tag = json::read_tag(value, "internally tagged enum Action", kActionTags);
  switch (tag.index) {
    case 0:
      return Action{json::read_variant<Action::Restart>(tag, "struct variant Action::Restart", {})};
    case 1:
      return Action{json::read_variant<Action::Backup>(tag, "struct variant Action::Backup", kBackupFields)};
    default:
      return Action{json::read_variant<Action::Command>(tag, "struct variant Action::Command", kCommandFields)};
  }
}

// Exact mode: a number that does not fit its type is an error here, so the sender learns of it
// instead of getting a silently changed task.
ScheduledTask deserialize_scheduled_task(const Value& value) { return read_task<Numbers::exact>(value); }

// Clamped mode, used for the "schedules" list of a server entry, where an error would endanger the
// reading of the surrounding settings.
std::vector<ScheduledTask> deserialize_scheduled_tasks(const Value& value) {
  return json::read_list(value, read_task<Numbers::clamped>);
}

namespace {

// The variant's index picks the tag, the reverse of read_trigger. The else branch takes Daily for
// granted: std::get throws for any other alternative.
Value trigger_to_json(const Trigger& trigger) {
  Value out = Value::object();
  out["type"] = std::string(kTriggerTags[trigger.value.index()]);
  if (const auto* every = std::get_if<Trigger::Every>(&trigger.value)) {
    out["minutes"] = every->minutes;
  } else {
    const auto& daily = std::get<Trigger::Daily>(trigger.value);
    out["hour"] = daily.hour;
    out["minute"] = daily.minute;
  }
  return out;
}

// A restart matches neither branch and is written with its "type" alone, which is what the
// reader's empty field list expects.
Value action_to_json(const Action& action) {
  Value out = Value::object();
  out["type"] = std::string(kActionTags[action.value.index()]);
  if (const auto* backup = std::get_if<Action::Backup>(&action.value)) {
    out["label"] = backup->label;
  } else if (const auto* command = std::get_if<Action::Command>(&action.value)) {
    out["command"] = command->command;
  }
  return out;
}

}  // namespace

Value scheduled_task_to_json(const ScheduledTask& task) {
  Value out = Value::object();
  out["id"] = task.id;
  out["name"] = task.name;
  out["enabled"] = task.enabled;
  out["trigger"] = trigger_to_json(task.trigger);
  out["action"] = action_to_json(task.action);
  out["warnMinutes"] = Value::array();
  for (auto m : task.warn_minutes) out["warnMinutes"].push_back(m);
  // A task that has not run is written with null, keeping it distinct from a time of 0.
  out["lastRunMs"] = task.last_run_ms ? Value(*task.last_run_ms) : Value(nullptr);
  return out;
}

Value scheduled_tasks_to_json(const std::vector<ScheduledTask>& tasks) {
  Value out = Value::array();
  for (const auto& task : tasks) out.push_back(scheduled_task_to_json(task));
  return out;
}

std::string serialize_scheduled_tasks(const std::vector<ScheduledTask>& tasks) {
  return json::dump_compact(scheduled_tasks_to_json(tasks));
}

}  // namespace varn::settings
