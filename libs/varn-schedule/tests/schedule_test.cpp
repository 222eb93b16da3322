/*
 * Checks task scheduling against fixed expectations: when daily and interval tasks run next, the
 * warning text, which triggers are refused, and how the machine's zone is found. In most next_run
 * tests, local turns a wall-clock string into a zoned time, daily or every builds the task, and
 * shown turns the result back into text. That text carries the UTC offset, so one string
 * comparison covers date, time and offset. The helpers throw on a zone or time they can't read, so
 * a typing mistake in a case fails the test instead of checking another moment.
 */
#include "varn/schedule/schedule.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <stdexcept>

namespace varn::schedule {
namespace {

using settings::Action;
using settings::ScheduledTask;
using settings::Trigger;

// The reference is to the very object find_zone points at, not a copy; local stores its address
// and the MachineZone test compares addresses.
const date::time_zone& zone(std::string_view name) {
  const date::time_zone* z = find_zone(name);
  if (z == nullptr) throw std::runtime_error("no zone " + std::string(name));
  return *z;
}

// A wall-clock time ("2025-03-29 20:00:00.000") in a zone; a repeated time takes its first instant.
LocalDateTime local(std::string_view zone_name, const std::string& wall) {
  int y, mo, d, h, mi, sec, ms;
  // All seven fields must be read. Milliseconds are taken as a whole number, so write three
  // digits: ".5" would mean 5 ms, not 500.
  if (std::sscanf(wall.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &sec, &ms) != 7) {
    throw std::runtime_error("bad time " + wall);
  }
  const date::local_days day{date::year{y} / mo / d};
  // The sum is plain calendar arithmetic with no zone involved; the UTC offset is only settled
  // when the zoned time is built from it.
  const date::local_time<Milliseconds> t = day + std::chrono::hours{h} + std::chrono::minutes{mi} +
                                           std::chrono::seconds{sec} + Milliseconds{ms};
  // Without a choose argument the date library throws for a wall-clock time that is repeated or
  // skipped. With earliest, 02:45 on 2025-10-26 in Berlin is the one at +0200.
  return LocalDateTime{&zone(zone_name), t, date::choose::earliest};
}

// "2025-03-31 02:30:00.000 +0200", or "none".
std::string shown(const std::optional<LocalDateTime>& t) { return t ? date::format("%F %T %z", *t) : "none"; }

ScheduledTask daily(std::uint32_t hour, std::uint32_t minute) {
  return ScheduledTask{"t", "task", true, Trigger{Trigger::Daily{hour, minute}}, Action{Action::Restart{}}, {}, {}};
}

// last_run_ms counts milliseconds since 1970 in UTC, as ms_of gives them; left out, the task has
// never run.
ScheduledTask every(std::uint32_t minutes, std::optional<std::uint64_t> last_run_ms = std::nullopt) {
  return ScheduledTask{"t", "task", true, Trigger{Trigger::Every{minutes}}, Action{Action::Restart{}}, {}, last_run_ms};
}

// The cast to unsigned would wrap for a moment before 1970, so use it for later times only.
std::uint64_t ms_of(const LocalDateTime& t) {
  return static_cast<std::uint64_t>(t.get_sys_time().time_since_epoch().count());
}

// One row of the daily table. The what text is shown when the row fails, and expected must match
// the output of shown, offset included.
struct DailyCase {
  const char* what;
  const char* zone;
  std::uint32_t hour, minute;
  const char* after;  // local wall-clock time
  const char* expected;
};

TEST(NextRun, DailyTasksFallOnTheNextWallClockTimeThatExistsAcrossClockChanges) {
  // Berlin shifts by an hour, Lord Howe by half an hour: there 02:00 jumps to 02:30 in spring, so
  // 02:15 is missing while 02:30 exists, and in autumn 01:30 to 02:00 comes twice. Apia left out
  // the whole of 2011-12-30 when it crossed the date line.
  const DailyCase cases[] = {
      {"asked exactly at the time: tomorrow", "Europe/Berlin", 6, 30, "2025-06-10 06:30:00.000",
       "2025-06-11 06:30:00.000 +0200"},
      {"asked a millisecond before: today", "Europe/Berlin", 6, 30, "2025-06-10 06:29:59.999",
       "2025-06-10 06:30:00.000 +0200"},
      {"asked a millisecond after: tomorrow", "Europe/Berlin", 6, 30, "2025-06-10 06:30:00.001",
       "2025-06-11 06:30:00.000 +0200"},
      {"23:59 is a valid time", "Europe/Berlin", 23, 59, "2025-06-10 23:58:59.999", "2025-06-10 23:59:00.000 +0200"},
      {"spring: the skipped 02:30 moves to the day after the change", "Europe/Berlin", 2, 30, "2025-03-29 20:00:00.000",
       "2025-03-31 02:30:00.000 +0200"},
      {"spring: asked just before the change", "Europe/Berlin", 2, 30, "2025-03-30 01:59:59.999",
       "2025-03-31 02:30:00.000 +0200"},
      {"spring: 03:00 on the change day exists", "Europe/Berlin", 3, 0, "2025-03-30 01:00:00.000",
       "2025-03-30 03:00:00.000 +0200"},
      {"autumn: the first of the two 02:30s", "Europe/Berlin", 2, 30, "2025-10-25 20:00:00.000",
       "2025-10-26 02:30:00.000 +0200"},
      {"autumn: the second 02:30 never fires", "Europe/Berlin", 2, 30, "2025-10-26 02:45:00.000",
       "2025-10-27 02:30:00.000 +0100"},
      {"half-hour spring change skips 02:15", "Australia/Lord_Howe", 2, 15, "2025-10-04 20:00:00.000",
       "2025-10-06 02:15:00.000 +1100"},
      {"half-hour spring change keeps 02:30", "Australia/Lord_Howe", 2, 30, "2025-10-04 20:00:00.000",
       "2025-10-05 02:30:00.000 +1100"},
      {"half-hour autumn change: first 01:45", "Australia/Lord_Howe", 1, 45, "2025-04-05 20:00:00.000",
       "2025-04-06 01:45:00.000 +1100"},
      {"half-hour autumn change: after the first 01:45", "Australia/Lord_Howe", 1, 45, "2025-04-06 01:50:00.000",
       "2025-04-07 01:45:00.000 +1030"},
      {"the day before the skipped day", "Pacific/Apia", 12, 0, "2011-12-29 11:00:00.000",
       "2011-12-29 12:00:00.000 -1000"},
      {"a skipped calendar day gives no candidate", "Pacific/Apia", 12, 0, "2011-12-29 13:00:00.000",
       "2011-12-31 12:00:00.000 +1400"},
  };
  for (const DailyCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(next_run(daily(c.hour, c.minute), local(c.zone, c.after))), c.expected);
  }
}

// Both kinds of trigger give an empty result here, not an error. 4294967295 is the largest 32-bit
// value, so arithmetic done before the range check could wrap round to a valid time.
TEST(NextRun, DailyTimesOutsideTheClockAndDisabledTasksNeverRun) {
  const LocalDateTime t = local("Europe/Berlin", "2025-06-10 12:00:00.000");
  EXPECT_EQ(shown(next_run(daily(24, 0), t)), "none");
  EXPECT_EQ(shown(next_run(daily(0, 60), t)), "none");
  EXPECT_EQ(shown(next_run(daily(4294967295u, 4294967295u), t)), "none");
  // Each of these tasks would have a next run if enabled (12:30 is still ahead at 12:00), so only
  // the flag can explain "none".
  for (ScheduledTask task : {daily(12, 30), every(10), every(10, ms_of(t))}) {
    task.enabled = false;
    EXPECT_EQ(shown(next_run(task, t)), "none");
  }
}

// With a last run at 10:00 and 60 minutes, asking at 12:30 finds two whole intervals gone, so the
// third falls at 13:00. Counting is done on instants: 60 minutes after the first 02:30 in autumn
// is 02:30 again, now at +0100.
TEST(NextRun, IntervalTasksCountWholeIntervalsFromTheLastRun) {
  const LocalDateTime ten = local("Europe/Berlin", "2025-06-10 10:00:00.000");
  const struct {
    const char* what;
    ScheduledTask task;
    const char* after;
    const char* expected;
  } cases[] = {
      {"no last run: an interval after the moment", every(60), "2025-06-10 12:30:00.000",
       "2025-06-10 13:30:00.000 +0200"},
      {"0 minutes counts as 1", every(0), "2025-06-10 12:30:00.000", "2025-06-10 12:31:00.000 +0200"},
      {"0 minutes counts as 1 after a last run", every(0, ms_of(ten)), "2025-06-10 10:00:30.000",
       "2025-06-10 10:01:00.000 +0200"},
      {"the first multiple after the moment", every(60, ms_of(ten)), "2025-06-10 12:30:00.000",
       "2025-06-10 13:00:00.000 +0200"},
      {"a multiple exactly at the moment is not later", every(60, ms_of(ten)), "2025-06-10 13:00:00.000",
       "2025-06-10 14:00:00.000 +0200"},
      {"a millisecond before a multiple", every(60, ms_of(ten)), "2025-06-10 12:59:59.999",
       "2025-06-10 13:00:00.000 +0200"},
      {"a last run in the future: one interval after it", every(60, ms_of(ten)), "2025-06-10 09:00:00.000",
       "2025-06-10 11:00:00.000 +0200"},
      {"spring change neither shifts nor skips", every(60, ms_of(local("Europe/Berlin", "2025-03-30 01:30:00.000"))),
       "2025-03-30 01:45:00.000", "2025-03-30 03:30:00.000 +0200"},
      {"autumn change neither shifts nor skips", every(60, ms_of(local("Europe/Berlin", "2025-10-26 02:30:00.000"))),
       "2025-10-26 02:40:00.000", "2025-10-26 02:30:00.000 +0100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(next_run(c.task, local("Europe/Berlin", c.after))), c.expected);
  }
  // 4294967295 minutes is about 8171 years: still inside the calendar.
  const LocalDateTime t = local("UTC", "2025-06-10 12:00:00.000");
  // In milliseconds this interval is about 2.6e14, far beyond 32 bits, so the product needs 64-bit
  // arithmetic.
  const auto far = next_run(every(4294967295u), t);
  ASSERT_TRUE(far.has_value());
  // Instants are compared rather than text because the year lies past 9999.
  EXPECT_EQ(far->get_sys_time() - t.get_sys_time(), std::chrono::minutes{4294967295u});
}

// 01:30 at +0100 plus 60 minutes is 03:30 at +0200. Carrying over the offset of the asking moment
// would give the wrong wall-clock time.
TEST(NextRun, TheResultCarriesTheOffsetOfItsOwnInstant) {
  // Asked in winter, the next interval run lies after the spring change.
  const auto next = next_run(every(60), local("Europe/Berlin", "2025-03-30 01:30:00.000"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->get_info().offset, std::chrono::hours{2});
  EXPECT_EQ(next->get_time_zone()->name(), "Europe/Berlin");
}

// Adding an interval, a day or a zone offset to these moments could overflow. Kiritimati is 14
// hours ahead of UTC, so its local time passes the limit first, and a last run of 2^64-1 does not
// fit a signed 64-bit count.
TEST(NextRun, MomentsBeyondTheCalendarGiveNoRunInsteadOfStopping) {
  const LocalDateTime end{&zone("UTC"), latest_supported()};
  EXPECT_EQ(shown(next_run(every(1), end)), "none");
  EXPECT_EQ(shown(next_run(every(1, std::numeric_limits<std::uint64_t>::max()), end)), "none");
  EXPECT_EQ(
      shown(next_run(every(1, std::numeric_limits<std::uint64_t>::max()), local("UTC", "2025-06-10 12:00:00.000"))),
      "none");
  EXPECT_EQ(shown(next_run(daily(23, 59), end)), "none");
  EXPECT_EQ(shown(next_run(daily(0, 0), LocalDateTime{&zone("Pacific/Kiritimati"), latest_supported()})), "none");
  EXPECT_EQ(shown(next_run(daily(0, 0), LocalDateTime{&zone("UTC"), Instant::max()})), "none");
  EXPECT_EQ(shown(next_run(every(1), LocalDateTime{&zone("UTC"), Instant::min()})), "none");
}

// Zero minutes has its own wording and 1 takes the singular. The backup's name and the command's
// text do not appear in the message.
TEST(FormatTaskWarning, NamesTheActionAndTheMinutesLeft) {
  struct Case {
    Action action;
    std::uint32_t minutes;
    const char* expected;
  } cases[] = {
      {Action{Action::Restart{}}, 0, "say Server restarting now"},
      {Action{Action::Restart{}}, 1, "say Server restarting in 1 minute"},
      {Action{Action::Backup{"nightly"}}, 1, "say Backup starting in 1 minute"},
      {Action{Action::Backup{""}}, 2, "say Backup starting in 2 minutes"},
      {Action{Action::Command{"weather clear"}}, 5, "say Scheduled task running in 5 minutes"},
      {Action{Action::Command{"x"}}, 4294967295u, "say Scheduled task running in 4294967295 minutes"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_task_warning(c.action, c.minutes), c.expected);
}

// An interval of 0 is accepted because next_run counts it as 1 minute.
TEST(ValidateTrigger, RefusesADailyTimeOutsideTheClockOnly) {
  EXPECT_TRUE(validate_trigger(Trigger{Trigger::Daily{0, 0}}).ok());
  EXPECT_TRUE(validate_trigger(Trigger{Trigger::Daily{23, 59}}).ok());
  EXPECT_TRUE(validate_trigger(Trigger{Trigger::Every{0}}).ok());
  // In the messages the minute is padded to two digits and the hour is not: 0 and 60 give "0:60",
  // 4294967295 and 7 give "4294967295:07".
  const struct {
    std::uint32_t hour, minute;
    const char* message;
  } refused[] = {
      {24, 0, "daily time 24:00 is not between 00:00 and 23:59"},
      {0, 60, "daily time 0:60 is not between 00:00 and 23:59"},
      {4294967295u, 7, "daily time 4294967295:07 is not between 00:00 and 23:59"},
  };
  for (const auto& r : refused) {
    const auto result = validate_trigger(Trigger{Trigger::Daily{r.hour, r.minute}});
    // ASSERT ends the test here, so error() is not read from a result that holds none.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ScheduleError::Kind::daily_time_out_of_range);
    EXPECT_EQ(result.error().message, r.message);
    // What is refused is exactly what would never run.
    EXPECT_FALSE(next_run(daily(r.hour, r.minute), local("UTC", "2025-06-10 12:00:00.000")).has_value());
  }
}

// A leading colon in the name is dropped. An unknown or empty name falls back to the system zone
// instead of failing, so the machine running this test needs one that can be found.
TEST(MachineZone, TakesTheZoneNamedByTzElseTheSystemZone) {
  EXPECT_EQ(find_zone("Nowhere/Atlantis"), nullptr);
  EXPECT_EQ(find_zone(""), nullptr);
  EXPECT_EQ(machine_zone(std::string("Europe/Berlin")), &zone("Europe/Berlin"));
  EXPECT_EQ(machine_zone(std::string(":Australia/Lord_Howe")), &zone("Australia/Lord_Howe"));
  const date::time_zone* system = machine_zone(std::nullopt);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(machine_zone(std::string("Nowhere/Atlantis")), system);
  EXPECT_EQ(machine_zone(std::string("")), system);
}

}  // namespace
}  // namespace varn::schedule
