/*
 * Works out the next instant a task fires and words its warning. next_run() turns away disabled
 * tasks and instants outside the calendar range, hands over to the daily or the interval
 * calculation, then checks the answer against the range again. Daily times are resolved day by day
 * in the caller's zone, because a wall-clock time can be missing or occur twice; intervals are
 * plain arithmetic on instants.
 */
#include "varn/schedule/schedule.hpp"

#include <algorithm>
#include <exception>
#include <type_traits>

namespace varn::schedule {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Merges lambdas into one visitor for std::visit; an alternative that no lambda accepts fails to
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::optional<Instant> next_daily(const settings::Trigger::Daily& daily, const date::time_zone& zone, Instant after) {
  if (daily.hour > settings::kLastHour || daily.minute > settings::kLastMinute) return std::nullopt;
  const auto last_day = date::floor<date::days>(zone.to_local(latest_supported()));
  const auto first_day = date::floor<date::days>(zone.to_local(after));
  // Today's time may have passed and tomorrow's may fall in a clock change. For 02:30 asked at
  // noon on the day before clocks jump from 02:00 to 03:00, day 0 is over, day 1 is skipped and
  // day 2 answers.
  for (int offset = 0; offset < 3; ++offset) {
    const auto day = first_day + date::days{offset};
    if (day > last_day) return std::nullopt;
    const date::local_seconds wall = day + hours{daily.hour} + minutes{daily.minute};
    const date::local_info info = zone.get_info(wall);
    if (info.result == date::local_info::nonexistent) continue;
    // An offset is local time minus UTC, so it is subtracted: 03:00 at +02:00 is 01:00 UTC.
    Instant candidate = std::chrono::time_point_cast<Milliseconds>(date::sys_seconds{wall.time_since_epoch()} -
                                                                   info.first.offset);
    if (info.result == date::local_info::ambiguous) {
      // The clocks went back over this time: the earlier of its two instants counts.
      candidate = std::min(candidate, std::chrono::time_point_cast<Milliseconds>(
                                          date::sys_seconds{wall.time_since_epoch()} - info.second.offset));
    }
    // Between the two instants of a repeated time the earlier one is already past, so the next day
    // is tried and the task does not fire twice.
    if (candidate > after) return candidate;
  }
  return std::nullopt;
}

std::optional<Instant> next_every(const settings::Trigger::Every& every, const std::optional<std::uint64_t>& last_run,
                                  Instant after) {
  // A step of 0 would make the division below divide by zero, so it counts as 1 minute.
  const Milliseconds step = minutes{std::max<std::uint32_t>(every.minutes, 1)};
  if (!last_run) return after + step;
  const auto latest_ms = static_cast<std::uint64_t>(latest_supported().time_since_epoch().count());
  // Compared while still unsigned, because a huge value could turn negative in the signed cast
  // below.
  if (*last_run > latest_ms) return std::nullopt;
  const Instant last{Milliseconds{static_cast<Milliseconds::rep>(*last_run)}};
  if (last + step > after) return last + step;
  // Both lie inside the supported range, so neither the difference nor the product overflows.
  const auto k = (after - last) / step + 1;
  // Runs stay on the grid of the last run. With a last run at 12:00, a step of 10 minutes and
  // 12:20 as the time asked, k is 20 / 10 + 1 = 3 and the answer is 12:30, strictly later.
  return last + k * step;
}

}  // namespace

Instant earliest_supported() {
  return std::chrono::time_point_cast<Milliseconds>(date::sys_days{date::year::min() / 1 / 1});
}

// The last millisecond of the final day: the midnight after it, less 1 ms.
Instant latest_supported() {
  return std::chrono::time_point_cast<Milliseconds>(date::sys_days{date::year::max() / 12 / 31} + date::days{1}) -
         Milliseconds{1};
}

std::optional<LocalDateTime> next_run(const settings::ScheduledTask& task, const LocalDateTime& after) {
  if (!task.enabled) return std::nullopt;
  const Instant t = after.get_sys_time();
  if (t < earliest_supported() || t > latest_supported()) return std::nullopt;
  const date::time_zone& zone = *after.get_time_zone();
  const std::optional<Instant> next = std::visit(
      Overloaded{
          [&](const settings::Trigger::Daily& daily) { return next_daily(daily, zone, t); },
          [&](const settings::Trigger::Every& every) { return next_every(every, task.last_run_ms, t); },
      },
      task.trigger.value);
  // An interval can step past the range even when t lies inside it.
  if (!next || *next > latest_supported()) return std::nullopt;
  return LocalDateTime{&zone, *next};
}

std::string format_task_warning(const settings::Action& action, std::uint32_t minutes_before) {
  std::string when;
  if (minutes_before == 0) {
    when = "now";
  } else if (minutes_before == 1) {
    when = "in 1 minute";
  } else {
    when = "in " + std::to_string(minutes_before) + " minutes";
  }
  const std::string_view text = std::visit(
      Overloaded{
          [](const settings::Action::Restart&) { return "say Server restarting "; },
          [](const settings::Action::Backup&) { return "say Backup starting "; },
          [](const settings::Action::Command&) { return "say Scheduled task running "; },
      },
      action.value);
  return std::string(text) + when;
}

Result<void, ScheduleError> validate_trigger(const settings::Trigger& trigger) {
  const auto* daily = std::get_if<settings::Trigger::Daily>(&trigger.value);
  if (daily == nullptr || (daily->hour <= settings::kLastHour && daily->minute <= settings::kLastMinute)) return {};
  std::string minute = std::to_string(daily->minute);
  // Pads a single digit, so hour 24 and minute 5 read 24:05.
  if (minute.size() < 2) minute.insert(0, "0");
  return ScheduleError{ScheduleError::Kind::daily_time_out_of_range,
                       "daily time " + std::to_string(daily->hour) + ":" + minute + " is not between 00:00 and 23:59"};
}

const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone* machine_zone(const std::optional<std::string>& tz_variable) {
  if (tz_variable) {
    std::string_view name = *tz_variable;
    // A TZ of just ":" leaves an empty name, which find_zone() turns away, so the system's zone is
    // tried next.
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (const date::time_zone* zone = find_zone(name)) return zone;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return find_zone("UTC");
  }
}

}  // namespace varn::schedule
