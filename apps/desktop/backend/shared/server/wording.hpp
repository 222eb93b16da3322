// A server in the user's words. Every failure of a supervisor operation: every command that
// drives a supervisor (start, stop, kill, console commands, and later restores and scheduled
// restarts) passes its SupervisorError through here, so one failure reads the same wherever it
// happens, the supervisor's own short text becoming the technical detail. And the refusals of
// a server.properties value, the Java a server needs, and the folders a server may not go in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "varn/java/choice.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/supervisor/records.hpp"

namespace varn::desktop::shared {

// The StateView label of a state: "Not started yet", "Stopped", "Starting", "Online", ...
std::string_view state_label(supervisor::ServerState state);
// The label in lower case, as the errors' sentences use it: "online", "not started yet".
std::string state_word(supervisor::ServerState state);

// `java` is the Java executable of the supervisor whose operation failed.
VarnError supervisor_user_error(const supervisor::SupervisorError& error, const std::filesystem::path& java);
// A start refused because the server is already `state`.
VarnError already_running_error(supervisor::ServerState state);

// server.properties could not be read: far too large (`error` is too_large) or unparsable.
VarnError unreadable_properties_error(const platform::IoError& error);
// Why a value of the setting labelled `label` is refused.
std::string not_a_toggle_refusal(std::string_view label);
std::string not_a_whole_number_refusal(std::string_view label);
std::string out_of_range_refusal(std::string_view label, std::int64_t min, std::int64_t max);
std::string not_a_choice_refusal(std::string_view label, std::string_view value);
std::string line_break_refusal(std::string_view label);
std::string not_a_plain_folder_name_refusal(std::string_view label);

// "This server needs Java 17 or newer, but the newest installed is Java 11." when some Java is
// installed, else that none is and that a server needs one.
std::string missing_java_sentence(const java::MissingRuntime& missing);
// The summary's problem when no Java qualifies: that sentence and what to do.
std::string missing_java_problem(const java::MissingRuntime& missing);
// The chosen Java (major `newest`) is newer than the version's known `max`.
std::string java_too_new_warning(std::uint32_t max, std::uint32_t newest);

// A server folder inside VARN's own program files.
VarnError install_folder_refusal();

}  // namespace varn::desktop::shared
