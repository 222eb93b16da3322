// Putting a backup back into its server folder. Before anything is changed the backup is
// verified, the free space checked, and a safety snapshot of the folder as it is taken and
// verified, so a restore can be undone by restoring the snapshot. The archive is unpacked into
// a staging folder inside the backups folder, every file checked, and then each top-level item
// is moved into the server folder in place of the item of the same name.
#pragma once

#include "varn/backup/consistency.hpp"
#include "varn/backup/error.hpp"
#include "varn/backup/lib.hpp"
#include "varn/backup/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::backup {

enum class RestoreStep : std::uint8_t {
  validatingBackup,
  takingSafetySnapshot,
  verifyingSafetySnapshot,
  extracting,
  verifyingRestore,
  swappingIntoPlace,
};

// "validatingBackup", "takingSafetySnapshot", ... as the front-end receives them.
std::string_view restore_step_wire_name(RestoreStep step);

struct RestoreError {
  BackupError error;
  RestoreStep step = RestoreStep::validatingBackup;
  // True once anything in the server folder outside the backups folder was changed: an old
  // item removal begun or a staged item moved in. Before that the folder is as it was.
  bool server_modified = false;
  // The snapshot, when it was written and verified.
  std::optional<Backup> safety_snapshot;
};

struct RestoreOutcome {
  Backup restored;
  Backup safety_snapshot;
  std::uint64_t files_restored = 0;
  std::vector<std::string> replaced;  // top-level names moved in, sorted by their bytes
};

using RestoreProgressFn = std::function<void(RestoreStep, const BackupProgress&)>;

// Where a test can make a restore fail (see RestoreOptions::fault); `name` is the item or the
// file concerned, when there is one.
enum class RestorePoint : std::uint8_t {
  staging_cleared,   // a leftover staging folder is removed
  snapshot_checked,  // the safety snapshot is verified
  file_written,      // one unpacked file is written (name: its path in the archive)
  files_checked,     // the unpacked files are checked (name: the path)
  before_swap,       // the last look at the server's state before the swap
  old_item_removed,  // an item of the server folder is removed (name: the item)
  item_moved,        // a staged item is moved in (name: the item)
};

struct RestoreOptions {
  // Passed to the snapshot's creation (pool, budget, clock, free space, its own faults).
  zip::ParallelOptions threads;
  const platform::Clock* clock = nullptr;
  platform::FreeSpaceQuery free_space;
  std::function<std::optional<platform::IoError>(BackupStep)> snapshot_fault;
  std::function<std::optional<platform::IoError>(RestorePoint, std::string_view name)> fault;
};

inline constexpr std::string_view STAGING_FOLDER_NAME = ".restore-staging";

// Bytes a restore of `uncompressed` bytes asks for: u + 0.9 × u + the margin, saturating.
std::uint64_t space_needed_for_restore(std::uint64_t uncompressed);

// The driver. `control` must report the server's real state (starting, running and stopping
// count as running): a running server refuses the restore, at the start and again just
// before the swap. Never starts or stops a server.
Result<RestoreOutcome, RestoreError> restore_from_backup(const std::filesystem::path& server_folder,
                                                         const std::filesystem::path& backups_folder,
                                                         const Backup& backup, const BackupSource& source,
                                                         ConsistencyControl& control, const RestoreProgressFn& progress,
                                                         const RestoreOptions& options = {});

// Unpacks the archive into `staging` (made when missing). Every entry name is checked before
// anything is written: an unsafe name, or a top-level "backups" in any letter case, refuses
// the whole archive (UnsafePath). Each file is written, forced to disk and closed before the
// next; no entry may give more bytes than the archive's directory declares for it. Returns the
// unpacked files as "/"-joined paths relative to `staging`, in archive order.
BackupResult<std::vector<std::string>> extract_to_staging(const Backup& backup, const std::filesystem::path& staging,
                                                          const RestoreProgressFn& progress,
                                                          const RestoreOptions& options = {});

// Each listed path must be a regular file below `staging` (no link followed):
// Damaged "{path} did not survive extraction" for the first that is not.
BackupResult<void> check_extracted(const std::filesystem::path& staging, const std::vector<std::string>& files,
                                   const RestoreOptions& options = {});

struct SwapError {
  BackupError error;
  bool server_modified = false;
};

// Moves each top-level item of `staging` into `server_folder`, first removing what has its
// name there (a link is removed as itself, never followed). The sorted names moved.
Result<std::vector<std::string>, SwapError> swap_into_place(const std::filesystem::path& staging,
                                                            const std::filesystem::path& server_folder,
                                                            const RestoreOptions& options = {});

}  // namespace varn::backup
