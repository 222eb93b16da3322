// The first step of a restore, before anything is changed: the backup checked and measured,
// where to stage it chosen, room for it found, and what an earlier restore left cleared.
#include "backups_folder.hpp"
#include "restore_steps.hpp"
#include "saturating.hpp"

#include "varn/backup/check.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/clock.hpp"
#include "varn/platform/file_system.hpp"
#include "varn/platform/folder_listing.hpp"

namespace varn::backup {
namespace detail {
namespace {

using platform::Folder;
using platform::IoError;

// The archive's own directory says how much it unpacks to, whatever the manifest claims.
BackupResult<std::uint64_t> unpacked_size(const platform::RegularFile& archive) {
  auto reader = read_archive(archive);
  if (!reader) return reader.error();
  std::uint64_t unpacked = 0;
  try {
    for (std::size_t i = 0; i < reader.value().entry_count(); ++i) {
      unpacked = saturating_add(unpacked, reader.value().entry(i).size);
    }
  } catch (const std::exception& e) {
    return BackupError::damaged(e.what());
  }
  return unpacked;
}

// Leftovers of an earlier restore in `parent`: its staging folder and the old items of a restore
// that finished go. Old items of a swap that was cut short are never deleted: they are kept
// under a name of their own and the log says where.
Result<void, IoError> clear_leftovers(const Folder& parent, const platform::Clock& clock) {
  // An empty one is what a swap put back leaves when it was ended just after its record went.
  (void)remove_empty_folder_at(parent, REPLACED_FOLDER_NAME);
  auto replaced = platform::entry_kind_at(parent, REPLACED_FOLDER_NAME);
  if (!replaced) return replaced.error();
  if (replaced.value()) {
    std::string kept = std::string(REPLACED_FOLDER_NAME) + "-" + std::to_string(platform::now_unix_ms(clock));
    if (auto renamed = platform::rename_at(parent, REPLACED_FOLDER_NAME, parent, kept, false); !renamed) {
      return renamed.error();
    }
    log::warn(kRestoreTarget, "an earlier restore was cut short; the items it had replaced are kept",
              {{"folder", kept}});
  }
  // What is left of the old items of a finished restore is only garbage, never a reason to stop.
  (void)platform::remove_tree_at(parent, DISCARDED_FOLDER_NAME);
  return platform::remove_tree_at(parent, STAGING_FOLDER_NAME);
}

// A new, empty folder `name` in `parent`, held open from its making on.
Result<Folder, IoError> make_fresh_folder(const Folder& parent, std::string_view name) {
  if (auto made = platform::make_folder_at(parent, name); !made) return made.error();
  auto opened = platform::open_subfolder(parent, name);
  if (!opened) return opened.error();
  auto listing = platform::list_folder(opened.value());
  if (!listing) return listing.error();
  if (!listing.value().empty()) return IoError::from_os(ENOTEMPTY);
  return opened;
}

// Leftovers cleared where the restore works and beside the backups, then room for the files
// and their snapshot found.
BackupResult<void> make_room(const Folder& live, const Folder& backups, bool beside_backups,
                             const std::filesystem::path& backups_folder, std::uint64_t unpacked,
                             const RestoreOptions& options) {
  const platform::Clock& clock = options.clock ? *options.clock : platform::system_clock();
  Result<void, IoError> cleared = clear_leftovers(backups, clock);
  if (cleared && !beside_backups) cleared = clear_leftovers(live, clock);
  if (auto fault = fault_at(options, RestorePoint::staging_cleared)) cleared = *fault;
  if (!cleared) return BackupError::io(cleared.error());

  std::optional<std::uint64_t> available = options.free_space ? options.free_space(backups_folder)
                                                              : platform::query_free_space(backups_folder);
  std::uint64_t needed = space_needed_for_restore(unpacked);
  if (available && *available < needed) return BackupError::not_enough_space(needed, *available);
  return {};
}

}  // namespace

BackupResult<RestorePlan> plan_restore(Folder live, const std::filesystem::path& server_folder,
                                       const std::filesystem::path& backups_folder, const Backup& backup,
                                       const RestoreOptions& options) {
  if (auto verified = verify_backup_archive(backup, options.threads); !verified) return verified.error();
  auto archive = platform::RegularFile::open(backup.archive_path, platform::FollowLinks::no);
  if (!archive) return BackupError::io(archive.error());
  auto unpacked = unpacked_size(archive.value());
  if (!unpacked) return unpacked.error();

  // Leftovers of an earlier restore are cleared where it works and in the backups folder.
  auto backups = detail::open_no_link_folder(backups_folder);
  if (!backups) return detail::backups_folder_error(backups_folder, backups.error());
  auto live_mount = platform::mount_of(live);
  if (!live_mount) return BackupError::io(live_mount.error());
  auto backups_mount = platform::mount_of(backups.value());
  if (!backups_mount) return BackupError::io(backups_mount.error());
  const bool beside_backups = backups_mount.value() == live_mount.value();
  // A swap an earlier run left part-way is settled first (hold_server_folder); one that still
  // stands refuses the restore, and its staging folder is not garbage.
  if (auto standing = standing_restore(server_folder, backups_folder)) return *standing;
  if (auto room = make_room(live, backups.value(), beside_backups, backups_folder, unpacked.value(), options); !room) {
    return room.error();
  }

  const Folder& parent = beside_backups ? backups.value() : live;
  auto staging = make_fresh_folder(parent, STAGING_FOLDER_NAME);
  if (!staging) return BackupError::io(staging.error());
  RestorePlan plan{std::move(live), std::move(backups.value()), beside_backups, std::move(archive.value()),
                   std::move(staging.value())};
  auto staging_mount = platform::mount_of(plan.staging);
  if (!staging_mount || staging_mount.value() != live_mount.value()) {
    plan.remove_staging();
    return BackupError::io(
        IoError::custom(platform::IoErrorKind::other, "the staging folder is not on the server folder's file system"));
  }
  return plan;
}

}  // namespace detail

void sweep_restore_leftovers(const std::filesystem::path& server_folder, const std::filesystem::path& backups_folder) {
  auto sweep = [](const Result<platform::Folder, platform::IoError>& parent, const std::filesystem::path& where) {
    if (!parent) return;
    // An unsettled swap still needs its staging folder.
    if (auto record = platform::entry_kind_at(parent.value(), SWAP_RECORD_NAME); !record || record.value()) return;
    // The replaced folder of a swap that was put back holds nothing any more; one that still
    // holds old items is never garbage.
    (void)detail::remove_empty_folder_at(parent.value(), REPLACED_FOLDER_NAME);
    for (std::string_view name : {STAGING_FOLDER_NAME, DISCARDED_FOLDER_NAME}) {
      auto kind = platform::entry_kind_at(parent.value(), name);
      if (!kind || !kind.value()) continue;
      if (auto removed = platform::remove_tree_at(parent.value(), name); !removed) {
        log::warn(detail::kRestoreTarget, "could not remove what an earlier restore left",
                  {{"folder", where / std::string(name)}, {"error", removed.error().message()}});
      } else {
        log::info(detail::kRestoreTarget, "removed what an earlier restore left",
                  {{"folder", where / std::string(name)}});
      }
    }
  };
  sweep(detail::open_no_link_folder(backups_folder), backups_folder);
  sweep(platform::Folder::open(server_folder), server_folder);
}

}  // namespace varn::backup
