#include "app/recorder.hpp"

#include <chrono>
#include <cstdio>

#include "app/state.hpp"
#include "varn/log/log.hpp"

namespace varn::desktop {

std::string format_error_log_line(const VarnError& error) {
  std::string line = "[";
  line += component_name(error.component);
  line += "] ";
  line += error.operation;
  line += " failed:";
  if (error.server_id) {
    line += " server=";
    line += *error.server_id;
  }
  line += ' ';
  line += error.title;
  if (error.technical) {
    line += " | ";
    line += *error.technical;
  }
  return line;
}

std::string format_utc_timestamp(const platform::Clock& clock) {
  using namespace std::chrono;
  auto now = clock.now();
  auto secs = now < system_clock::time_point{} ? sys_seconds{} : floor<seconds>(now);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

VarnError record_error(AppState& state, VarnError error) {
  std::string line = format_error_log_line(error);
  log::warn("varn_desktop::app", line);
  auto list = state.lock_recent_errors();
  list->push_front(format_utc_timestamp() + " \u2014 " + line);
  while (list->size() > kRecentErrorLimit) list->pop_back();
  return error;
}

}  // namespace varn::desktop
