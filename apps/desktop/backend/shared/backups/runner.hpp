// The one road for every backup of the open server: the create_backup command, the automatic
// backups and scheduled backup tasks all run perform_backup. Here too: how a backup, a restore
// or a start holds the server folder, or is refused it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/result.hpp"
#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"
#include "varn/backup/create.hpp"
#include "varn/backup/manifest.hpp"
#include "varn/backup/operation_lock.hpp"
#include "varn/settings/records.hpp"

namespace varn::supervisor {
class Supervisor;
}

namespace varn::desktop::shared {

// What one backup or restore needs of the open server, read once: open server, then settings,
// then supervisor, each slot released before the next. No open server: the no-server error.
struct BackupTarget {
  std::filesystem::path server_folder;
  backup::BackupSource source;
  std::shared_ptr<supervisor::Supervisor> supervisor;    // none when no supervisor is held
  std::uint64_t keep = settings::kDefaultKeepAutomatic;  // keepAutomatic of the server's policy
};
Result<BackupTarget> read_backup_target(AppState& state);

// Waits for the folder's operation lock as a task: no blocking-pool thread is held while
// another backup or restore of the folder runs. Always answers a lock.
async::Task<std::optional<backup::FolderLock>> lock_folder(AppState& state, const std::filesystem::path& folder);

// Why an operation leaves a folder alone: another process holds it, or the lock that would hold
// it against other processes cannot be taken (the engine's error says why).
struct HeldElsewhere {};
using FolderRefusal = std::variant<HeldElsewhere, backup::BackupError>;
// The refusal in the user's words, as `operation` of `component`.
VarnError folder_refusal_error(const FolderRefusal& refusal, ErrorComponent component, std::string_view operation);

// Blocking, with the folder's lock of this process held: holds the folder against other
// processes too. Nothing when it is held; else why not, with nothing done.
std::optional<FolderRefusal> hold_folder_across_processes(backup::FolderLock& lock,
                                                          const std::filesystem::path& server_folder);

// Whether the notice of a restore cut short that stays unsettled is raised: by the open of the
// server, once; an operation that meets it later refuses in words of its own instead.
enum class UnsettledNotice : bool { leave_to_refusal, raise };

// Blocking: holds the folder across processes (hold_folder_across_processes), then settles a
// restore an earlier run cut short in its swap, raising the notice that says how.
std::optional<FolderRefusal> hold_folder_for_operation(AppHandle& app, backup::FolderLock& lock,
                                                       const std::filesystem::path& server_folder,
                                                       UnsettledNotice unsettled = UnsettledNotice::leave_to_refusal);

// What on disk refuses a start of the server of `folder`, by hand or by a schedule (asked under
// the attach gate): the record of a restore cut short that still stands, or another window's
// restore in the middle of its swap. Nothing when the server may start.
async::Task<std::optional<VarnError>> start_refusal_on_disk(AppState& state, std::filesystem::path folder);

// Posts to the blocking pool of `runtime` (the engine's parallel compression and checks).
zip::ParallelOptions blocking_pool_threads(async::Runtime& runtime);

// Backs up the open server as it is when the call starts (its folder, supervisor, keep count
// and manifest details are read once), waiting while another backup of that folder runs, then
// applies retention. Sends "backup:progress" for each report of the engine and raises the
// "Backup finished" / failure notices the user keeps switched on; an engine failure is also
// recorded. Refused with a conflict while the server is being restored.
async::Task<Result<backup::Backup>> perform_backup(std::shared_ptr<AppHandle> app, std::string label,
                                                   backup::BackupReason reason);

// "backup:progress" with the progress object; a failed emit is ignored.
void emit_backup_progress(AppHandle& app, const backup::BackupProgress& progress);

}  // namespace varn::desktop::shared
