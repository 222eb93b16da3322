/*
 * Turns a VarnError into one line of text, logs it as a warning and keeps it, with a UTC time, in
 * the state's bounded list of recent errors, newest first.
 */
#include "app/recorder.hpp"

#include <chrono>

#include "app/log_targets.hpp"
#include "app/state.hpp"
#include "varn/log/log.hpp"

namespace varn::desktop {

// A server id and technical text appear only when set. The shortest form reads "[app] use server
// failed: No server is open".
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
  const auto now = clock.now();
  const std::chrono::system_clock::time_point epoch{};
  // A clock set before 1970 is stamped as the epoch itself.
  return platform::utc_time_stamp(now < epoch ? epoch : now, platform::TimeStampPrecision::seconds);
}

VarnError record_error(AppState& state, VarnError error) {
  std::string line = format_error_log_line(error);
  log::warn(kAppLogTarget, line);
  auto list = state.lock_recent_errors();
  list->push_front(format_utc_timestamp() + " \u2014 " + line);
  while (list->size() > kRecentErrorLimit) list->pop_back();
  return error;
}

}  // namespace varn::desktop
