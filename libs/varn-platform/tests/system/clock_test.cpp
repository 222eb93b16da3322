/*
 * Checks utc_time_stamp against a table that pairs an instant and a precision with the exact text
 * expected. The rows cover the epoch, fractions that are cut, and the end of February in leap and
 * common years.
 */
#include "varn/platform/clock.hpp"

#include <gtest/gtest.h>

namespace varn::platform {
namespace {

TEST(UtcTimeStamp, WritesEachInstantInUtcWithItsFractionCut) {
  using namespace std::chrono;
  using P = TimeStampPrecision;
  struct Case {
    system_clock::time_point at;
    P precision;
    const char* text;
  };
  const auto leap_day = sys_days{year{2024} / 2 / 29};
  // Cutting shows where rounding would carry: 999 ms written in whole seconds stays 00:00:00, and
  // 999'999'999 ns in microseconds stays .999999 instead of moving into March.
  const Case cases[] = {
      {system_clock::time_point{}, P::seconds, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{}, P::microseconds, "1970-01-01T00:00:00.000000Z"},
      {sys_days{year{2026} / 1 / 1} + milliseconds(999), P::seconds, "2026-01-01T00:00:00Z"},
      {sys_days{year{2026} / 3 / 1} + hours(18) + minutes(4) + seconds(9), P::seconds, "2026-03-01T18:04:09Z"},
      {leap_day + hours(23) + minutes(59) + seconds(59) + nanoseconds(999'999'999), P::microseconds,
       "2024-02-29T23:59:59.999999Z"},
      {leap_day + microseconds(7), P::microseconds, "2024-02-29T00:00:00.000007Z"},
      {sys_days{year{2100} / 2 / 28} + days(1), P::seconds, "2100-03-01T00:00:00Z"},  // no leap day
  };
  for (const Case& c : cases) EXPECT_EQ(utc_time_stamp(c.at, c.precision), c.text);
}

}  // namespace
}  // namespace varn::platform
