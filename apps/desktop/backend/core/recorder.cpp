/*
 * Builds one line from an error, cutting its long texts, then sends it to the log and to the
 * recent errors. The explanation, context and actions do not appear in that line.
 */
#include "core/recorder.hpp"

#include <chrono>

#include "core/log_targets.hpp"
#include "core/state.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/utf8.hpp"

namespace varn::desktop {

namespace {

void append_kept(std::string& line, std::string_view text) {
  if (text.size() <= kRecordedTextLimit) {
    line += text;
    return;
  }
  // The limit may fall inside a character and leave a shorter prefix, so the count is taken from
  // what was kept: 5000 ASCII bytes give 904 cut.
  const std::string_view kept = platform::utf8_prefix(text, kRecordedTextLimit);
  line += kept;
  line += "\u2026 (";
  line += std::to_string(text.size() - kept.size());
  line += " bytes cut)";
}

}  // namespace

std::string format_error_log_line(const VarnError& error) {
  std::string line = "[";
  line += component_name(error.component);
  line += "] ";
  append_kept(line, error.operation);
  line += " failed:";
  if (error.server_id) {
    line += " server=";
    append_kept(line, *error.server_id);
  }
  line += ' ';
  append_kept(line, error.title);
  if (error.technical) {
    line += " | ";
    append_kept(line, *error.technical);
  }
  return line;
}

std::string format_utc_timestamp(const platform::Clock& clock) {
  const auto now = clock.now();
  const std::chrono::system_clock::time_point epoch{};
  return platform::utc_time_stamp(now < epoch ? epoch : now, platform::TimeStampPrecision::seconds);
}

VarnError record_error(AppState& state, VarnError error) {
  std::string line = format_error_log_line(error);
  log::warn(kAppLogTarget, line);
  // The lock order allows recent_errors under no other state lock, so callers must let go of those
  // first. Logging comes before this, outside the lock.
  auto list = state.lock_recent_errors();
  list->push_front(format_utc_timestamp() + " \u2014 " + line);
  while (list->size() > kRecentErrorLimit) list->pop_back();
  return error;
}

}  // namespace varn::desktop
