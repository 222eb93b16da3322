/*
 * Formats a system_clock time point as ISO 8601 UTC text, such as 2024-03-05T07:08:09Z, by
 * splitting it into a calendar day and a time of day.
 */
#include "varn/platform/clock.hpp"

#include <cstdio>

namespace varn::platform {

std::string utc_time_stamp(std::chrono::system_clock::time_point t, TimeStampPrecision precision) {
  using namespace std::chrono;
  // floor rounds toward the past where duration_cast rounds toward zero, so times before 1970 keep
  // a non-negative time of day: -1 us gives 1969-12-31 and 23:59:59.999999.
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                             static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                             static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                             static_cast<int>(hms.seconds().count()));
  if (precision == TimeStampPrecision::microseconds) {
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%06d",
                            static_cast<int>(hms.subseconds().count()));
  }
  return std::string(text, static_cast<std::size_t>(length)) + "Z";
}

}  // namespace varn::platform
