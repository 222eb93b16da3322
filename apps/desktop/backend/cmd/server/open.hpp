// Opening and identifying server folders. attach_server is the one routine that makes a
// folder the open server: it identifies the folder, settles Java and heap, builds a fresh
// supervisor with its event bridge and replaces the open server in the state. It runs
// under the attach gate, so no start and no other open can come between its "nothing is
// running" check and the replacement of the supervisor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/attach_gate.hpp"
#include "core/result.hpp"
#include "dispatch/call.hpp"
#include "shared/server/summary.hpp"
#include "varn/async/runtime.hpp"
#include "varn/java/install.hpp"
#include "varn/server/identify.hpp"

namespace varn::desktop::cmd {

inline constexpr const char* kServerLogTarget = "varn_desktop::cmd::server";

// Identification on the blocking pool. Errors are not recorded here.
async::Task<Result<server::ServerIdentity>> identify_folder(std::filesystem::path folder);
// The folder's EULA word (eula_word) read on the blocking pool.
async::Task<std::string> read_eula_word(std::filesystem::path folder);
// Java discovery on the blocking pool. Errors are not recorded here.
async::Task<Result<std::vector<java::JavaInstallation>>> discover_java();

// Makes the folder the open server and answers its summary. Its errors are recorded
// already; callers pass them on as they are. Takes the attach gate itself.
async::Task<Result<shared::ServerSummary>> attach_server(std::shared_ptr<AppHandle> app, std::filesystem::path folder,
                                                         std::optional<std::uint32_t> heap_mb);
// The same for a caller that holds the attach gate already (it keeps holding it), such as
// a command that checks the server's state before re-opening it.
async::Task<Result<shared::ServerSummary>> attach_server_holding(std::shared_ptr<AppHandle> app,
                                                                 std::filesystem::path folder,
                                                                 std::optional<std::uint32_t> heap_mb,
                                                                 const AttachGate::Hold& gate);

// The preview name of a folder: its last component, or the path text when it has none.
std::string folder_display_name(const std::filesystem::path& folder);

async::Task<void> identify_server(Call& call);
async::Task<void> open_server(Call& call);

}  // namespace varn::desktop::cmd
