// The signals that ask a program to end (on Linux SIGTERM, SIGINT and SIGHUP: a logout, a
// shutdown, Ctrl-C, a closed terminal), taken as a request instead of ending it on the spot.
#pragma once

#include <functional>

namespace varn::platform {

// From now on each such signal calls `on_signal` with its number, on a thread of its own, and
// no longer ends the program. Installed once per process; a second call is refused (false).
// Programs started later get the signals' default handling back.
bool watch_termination_signals(std::function<void(int signal)> on_signal);

}  // namespace varn::platform
