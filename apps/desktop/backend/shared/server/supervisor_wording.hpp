// The user's words for every failure of a supervisor operation. Every command that drives
// a supervisor (start, stop, kill, console commands, and later restores and scheduled
// restarts) passes its SupervisorError through here, so one failure reads the same
// wherever it happens. The supervisor's own short text becomes the technical detail.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "varn/supervisor/records.hpp"

namespace varn::desktop::shared {

// The StateView label of a state: "Not started yet", "Stopped", "Starting", "Online", ...
std::string_view state_label(supervisor::ServerState state);
// The label in lower case, as the errors' sentences use it: "online", "not started yet".
std::string state_word(supervisor::ServerState state);

// `java` is the Java executable of the supervisor whose operation failed.
VarnError supervisor_user_error(const supervisor::SupervisorError& error, const std::filesystem::path& java);

}  // namespace varn::desktop::shared
