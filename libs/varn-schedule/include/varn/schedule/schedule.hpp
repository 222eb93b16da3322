// When a scheduled task fires next and how its in-game warning reads. Pure functions of
// their arguments and the time-zone rules of the zone they are given: nothing is read
// from the clock or the environment, so tests name their zones and the app passes the
// machine's zone (machine_zone below).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "varn/result.hpp"
#include "varn/settings/schedule.hpp"

namespace varn::schedule {

using Milliseconds = std::chrono::milliseconds;
using Instant = std::chrono::sys_time<Milliseconds>;

// An instant together with the zone whose offset at that instant decides its calendar
// date and wall-clock time. Comparisons are made on get_sys_time().
using LocalDateTime = date::zoned_time<Milliseconds>;

// The earliest and latest instants next_run works with: the date library's calendar
// range. A last run outside it has no next run.
Instant earliest_supported();
Instant latest_supported();

// The next run strictly later than `after`, in the zone of `after`; none for a disabled
// task, a daily time outside 00:00-23:59, or an answer beyond the supported range.
std::optional<LocalDateTime> next_run(const settings::ScheduledTask& task, const LocalDateTime& after);

// The console command warning the players `minutes_before` minutes ahead of the action.
std::string format_task_warning(const settings::Action& action, std::uint32_t minutes_before);

struct ScheduleError {
  enum class Kind { daily_time_out_of_range };
  Kind kind;
  std::string message;
};

// Refuses a trigger that could never fire: a daily time outside 00:00-23:59. An `every`
// trigger of 0 minutes is accepted; it runs every minute.
Result<void, ScheduleError> validate_trigger(const settings::Trigger& trigger);

// The zone of the given name in the system's time-zone database, or nothing.
const date::time_zone* find_zone(std::string_view name);

// The machine's local zone: the zone the TZ variable names (with or without its leading
// ":") when it names one, else the system's configured zone, else UTC; nothing only when
// the system's time-zone database cannot be read at all.
const date::time_zone* machine_zone(const std::optional<std::string>& tz_variable);

}  // namespace varn::schedule
