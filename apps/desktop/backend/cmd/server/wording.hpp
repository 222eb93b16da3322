// The server group's words for the user: its refusals and failures, and the notice of a server
// that stopped unexpectedly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "notify/notice.hpp"
#include "varn/java/choice.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/provision/provision.hpp"
#include "varn/supervisor/records.hpp"

namespace varn::desktop::cmd {

// Opening a server.
VarnError another_server_running_error();
VarnError not_a_server_error(const std::filesystem::path& folder);
// `folder` could not be identified: the file system's `error`.
VarnError unreadable_folder_error(const std::filesystem::path& folder, const platform::IoError& error);
VarnError unknown_java_error();
VarnError missing_java_error(const java::MissingRuntime& missing);
VarnError unstorable_java_error(const std::filesystem::path& java);
// The refusal of a folder whose path is not valid text: the settings file could not keep it.
VarnError unstorable_folder_error(std::string_view operation, const std::filesystem::path& folder);

// A server left running by an earlier session: what the reconcile list says of it, still running
// as process `pid` or gone; and the stop refused because it is no longer running.
std::string still_running_explanation(std::uint32_t pid);
inline constexpr std::string_view kServerGoneExplanation =
    "VARN was closed while this server was running, so the server was stopped too. Minecraft may not have had a "
    "chance to save the world. If anything looks wrong in game, you can restore the most recent backup.";
VarnError no_run_record_error();
VarnError tracked_process_ended_error();

// A server.properties key VARN does not edit, and a value refused for `explanation`.
VarnError unknown_key_error(const std::string& key);
VarnError refused_value_error(const std::string& explanation);

// Creating a server: a folder given without its full path, and a provisioning that failed
// (`technical` its details).
VarnError relative_folder_error(const std::filesystem::path& folder);
// An answer of the create screen refused for `explanation`.
VarnError refused_answer_error(const std::string& explanation);
VarnError creation_failed_error(const provision::ProvisionError& error, std::string_view technical);
// The versions of a source could not be listed (`technical` its details). Either, when a library
// VARN loads could not be loaded, is said as a part of VARN missing.
VarnError versions_unreachable_error(const provision::ProvisionError& error, std::string_view technical);

// The recent servers list: a rename to nothing, and forgetting the server that runs.
VarnError empty_name_error();
VarnError forget_running_server_error();

// Launch settings: changed while the server runs, a heap under the minimum, or more than the
// machine's `total` bytes (`requested` bytes asked).
VarnError launch_settings_while_running_error();
VarnError too_little_memory_error();
VarnError too_much_memory_error(std::uint64_t requested, std::uint64_t total);

// The server ended unexpectedly: its start-up diagnosis, or how it exited.
Notice server_stopped_notice(const supervisor::ExitReport& report);

}  // namespace varn::desktop::cmd
