// The one road for every backup of the open server: the create_backup command, the automatic
// backups and scheduled backup tasks all run perform_backup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/result.hpp"
#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"
#include "varn/backup/create.hpp"
#include "varn/backup/manifest.hpp"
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
