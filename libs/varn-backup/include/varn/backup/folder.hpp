// The backups folder as a whole: listing, lookup, deletion, retention and the sweep of
// backups that were interrupted. The folder's files are the only record: every call lists it
// and reads the manifests again. Entries are never followed through a link: an archive or
// manifest that is a link is not a backup.
#pragma once

#include "varn/backup/error.hpp"
#include "varn/backup/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace varn::backup {

// The backups of the folder, newest first (equal creation times in listing order). A folder
// that cannot be listed has none; an unreadable manifest is logged and skipped.
BackupResult<std::vector<Backup>> scan_backups(const std::filesystem::path& backups_folder);

// The newest backup with exactly this id, or NotFound.
BackupResult<Backup> find_backup(const std::filesystem::path& backups_folder, std::string_view id);

// Removes the archive first, then the manifest, so a backup that cannot be fully removed keeps
// its manifest and stays listed. Io when the archive cannot be removed (also when it is gone);
// a manifest that cannot be removed is ignored.
BackupResult<void> delete_backup_files(const Backup& backup);

// Keeps the `keep` newest backups of each automatic reason (Scheduled, SafetySnapshot, each on
// its own; 0 keeps none) and deletes the rest; Manual backups are never touched. Returns what
// it deleted: the Scheduled ones first, then the snapshots, each in deletion order.
BackupResult<std::vector<Backup>> prune_backups(const std::filesystem::path& backups_folder, std::uint64_t keep);

// What a run that prunes knows beyond the folder.
struct PruneRun {
  // The archive the run just made (its file name in the folder): never deleted, and it counts
  // as the newest of its reason.
  std::filesystem::path made_archive;
  // The clock now: a backup dated later (planted, or made before the clock was set back) ranks
  // below every backup dated up to now, never as the newest.
  std::uint64_t now_ms = 0;
};
BackupResult<std::vector<Backup>> prune_backups(const std::filesystem::path& backups_folder, std::uint64_t keep,
                                                const PruneRun& run);

// Clears what interrupted backups left. A backup cut short between its archive's rename and its
// manifest's is completed: its manifest, whole under its temporary name, takes its own. Then
// "*.part" files and the temporary files of unfinished writes (".<name>.<16 hex digits>.tmp")
// are removed. Nothing else: neither an archive without a manifest nor a manifest without an
// archive. Returns how many files it removed; never fails. Call it holding the folder's
// operation lock.
std::uint64_t remove_interrupted(const std::filesystem::path& backups_folder);

// Whether `name` is the temporary name of an unfinished write.
bool is_unfinished_write_name(std::string_view name);

}  // namespace varn::backup
