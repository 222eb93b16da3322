// Putting a backup back into its server folder, as one transaction. Before anything is changed
// the backup is verified, the free space checked, and a safety snapshot of the folder as it is
// taken and verified, so a restore can be undone by restoring the snapshot. The archive is
// unpacked into a staging folder on the server folder's own file system, every file checked and
// synced, and then each top-level item is swapped in: the old item is moved aside, the staged one
// moved in, and live files and links the snapshot lacks are carried back into the restored tree.
// Any failure moves everything back; the old items are deleted only once the swap is on disk.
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
  // True when a swap that failed could not be wholly undone: the server folder is then not as it
  // was (the old items not put back are in the replaced folder beside the staging folder).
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
  staging_cleared,       // a leftover staging folder is removed
  snapshot_checked,      // the safety snapshot is verified
  file_written,          // one unpacked file is written (name: its path in the archive)
  files_checked,         // the unpacked files are checked (name: the path)
  before_swap,           // the last look at the server's state before the swap
  old_item_moved_aside,  // an item of the server folder is moved aside (name: the item)
  item_moved,            // a staged item is moved in (name: the item)
  file_carried_back,     // a live file or link the snapshot lacks is carried back (name: its path)
  item_put_back,         // a failed swap puts an item back (name: the item)
};

struct RestoreOptions {
  // Passed to the snapshot's creation (pool, budget, clock, free space, its own faults).
  zip::ParallelOptions threads;
  const platform::Clock* clock = nullptr;
  platform::FreeSpaceQuery free_space;
  std::function<std::optional<platform::IoError>(BackupStep)> snapshot_fault;
  std::function<std::optional<platform::IoError>(RestorePoint, std::string_view name)> fault;
  // Runs the deletion of the replaced items after the restore has returned; the caller keeps
  // the server folder's operation lock until that deletion has run. Empty: they are deleted
  // before the restore returns (always so when the restore works inside the server folder).
  std::function<void(std::function<void()>)> discard_later;
};

// What a restore cut short by the end of the program leaves and nothing needs: the staging
// folder and the old items of a finished restore, beside the backups and in the server folder.
// The old items of a swap that was cut short are never touched. Call it holding the folder's
// operation lock; failures are only logged.
void sweep_restore_leftovers(const std::filesystem::path& server_folder, const std::filesystem::path& backups_folder);

// Bytes a restore of `uncompressed` bytes asks for: u + 0.9 × u + the margin, saturating.
std::uint64_t space_needed_for_restore(std::uint64_t uncompressed);

// The driver. `control` must report the server's real state (starting, running and stopping
// count as running): a running server refuses the restore, at the start and again just
// before the swap. Never starts or stops a server. An archive entry at the top level named as
// one of EXCLUDED_TOP_LEVEL_NAMES (in any letter case) or as the restore's own folders refuses
// the whole archive (UnsafePath), like a name that would lead outside the server folder. A live
// file the snapshot lacks that the backup would put something in the place of refuses the
// restore before the swap (files_would_be_lost); a live link there gives way. A backups folder
// that is a link refuses the restore (backups_folder_is_link).
Result<RestoreOutcome, RestoreError> restore_from_backup(const std::filesystem::path& server_folder,
                                                         const std::filesystem::path& backups_folder,
                                                         const Backup& backup, const BackupSource& source,
                                                         ConsistencyControl& control, const RestoreProgressFn& progress,
                                                         const RestoreOptions& options = {});

}  // namespace varn::backup
