// The error recorder: each recorded failure becomes one warning line in the log and,
// stamped with the UTC time, the newest entry of the state's 50 recent errors.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.hpp"
#include "varn/platform/clock.hpp"

namespace varn::desktop {

class AppState;

// The most bytes of each text (operation, server, title, technical text) a line keeps: a longer
// one is cut there, whole characters only, and marked "… (N bytes cut)", so an argument of
// megabytes does not ride along in the log and every later diagnostic report.
inline constexpr std::size_t kRecordedTextLimit = 4096;

// "[files] write file failed: server=abc That file is damaged | x"
std::string format_error_log_line(const VarnError& error);

// "2026-03-01T18:04:09Z"; a clock before 1970 reads as 1970-01-01T00:00:00Z.
std::string format_utc_timestamp(const platform::Clock& clock = platform::system_clock());

// Logs the error (warn, varn_desktop::app), puts "{time stamp} — {line}" at the front of
// the recent errors (50 kept) and gives the error back unchanged.
VarnError record_error(AppState& state, VarnError error);

}  // namespace varn::desktop
