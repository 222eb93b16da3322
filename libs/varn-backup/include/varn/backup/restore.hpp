// Putting a backup back into its server folder, as one transaction. Before anything is changed
// the backup is verified, the free space checked, and a safety snapshot of the folder as it is
// taken and verified, so a restore can be undone by restoring the snapshot. The archive is
// unpacked into a staging folder on the server folder's own file system, every file checked and
// synced, and then each top-level item is swapped in: the old item is moved aside, the staged one
// moved in, and live files and links the snapshot lacks are carried back into the restored tree.
// Its commit point is the renaming of the old items' folder for deletion, once every move is on
// disk: a failure before it moves everything back, one after it only goes forward. The swap keeps
// a synced record of itself, so that one cut short by the end of the program, or left past its
// commit point by a failure, is finished (or, before that point, else undone) by
// recover_interrupted_restores.
#pragma once

#include "varn/backup/consistency.hpp"
#include "varn/backup/create.hpp"
#include "varn/backup/error.hpp"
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
  // True exactly when the server folder is no longer as it was: a swap that failed past its
  // commit point (every new item is in place; the record left for the next open to remove), or
  // one that could not be wholly undone (the old items not put back are in the replaced folder
  // beside the staging folder, and the record stays for recover_interrupted_restores to finish).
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
  item_put_back,         // a failed swap puts an item back (name: the item or the carried file)
  swap_recorded,         // the swap's record is written, before anything is moved
  // A swap done one way ends: the replaced folder renamed to the discarded one, its commit point
  // (name: the replaced folder), and the record removed (name: the record).
  swap_ending,
  // The moves of a swap done one way made durable before its commit or its record's removal
  // (name: the replaced folder), and the removal of the record (name: the record).
  swap_synced,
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
// Where the record of an unsettled swap lies, and the old items of an earlier version's swap,
// nothing is touched. Call it holding the folder's operation lock; failures are only logged.
void sweep_restore_leftovers(const std::filesystem::path& server_folder, const std::filesystem::path& backups_folder);

// How a swap that an earlier run left part-way was settled.
enum class SwapSettled : std::uint8_t {
  finished,   // every item of the backup is in place, as the restore asked
  put_back,   // finishing failed; the folder is as it was before the restore
  unsettled,  // neither could be done; the folder is part-way and the record stays for next time
};

struct InterruptedRestore {
  std::string label;  // of the backup that was being restored (empty when its record is unreadable)
  SwapSettled settled = SwapSettled::finished;
  std::optional<platform::IoError> error;  // why it was not finished
};

// Whether an earlier run left the record of a swap, beside the backups or in the server folder.
bool has_interrupted_restore(const std::filesystem::path& server_folder, const std::filesystem::path& backups_folder);

// The record of a swap that stands (once recover_interrupted_restores has had its go: one that
// could be neither finished nor put back, or that cannot be read and so moved nothing), as the
// error that refuses whatever must not run on a part-way folder: restore_unsettled, or
// restore_record_unreadable, with the record's path relative to the server folder. Nothing
// when no record stands. Creation and the restore refuse with it whoever calls them, and a start
// asks it; none of them settles.
std::optional<BackupError> standing_restore(const std::filesystem::path& server_folder,
                                            const std::filesystem::path& backups_folder);

// Settles each swap an earlier run left part-way, from its record and what is on disk: the swap
// is finished, or when that fails before its commit point put back, so that the server folder is
// exactly as the backup has it or exactly as it was; then the record goes. A record whose staged
// items or carried paths would lead a link into the server folder is refused before anything
// moves. What the old items were is left for
// sweep_restore_leftovers. Whatever a kill cuts short here, the next call finishes. Called by
// hold_server_folder (held_folder.hpp), which decides when, holding the folder's operation lock
// against this program and other programs, before anything else looks at the server folder.
std::vector<InterruptedRestore> recover_interrupted_restores(const std::filesystem::path& server_folder,
                                                             const std::filesystem::path& backups_folder,
                                                             const RestoreOptions& options = {});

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
