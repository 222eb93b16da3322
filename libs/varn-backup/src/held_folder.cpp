/*
 * Turns a lock on a server folder into a held folder, adding the lock across processes and the
 * recovery of interrupted restores where the purpose calls for them.
 */
#include "varn/backup/held_folder.hpp"

#include "backups_folder.hpp"

#include "varn/platform/folder_tree.hpp"

#include <utility>

namespace varn::backup {

namespace {

// Whether a folder, not a link to one, stands at `path`.
bool folder_at(const std::filesystem::path& path) {
  auto placed = detail::open_parent_of(path);
  if (!placed) return false;
  auto kind = platform::entry_kind_at(placed.value().parent, placed.value().name.string());
  return kind && kind.value() == platform::ListedKind::folder;
}

}  // namespace

Result<HeldFolder, FolderRefusal> hold_server_folder(FolderLock lock, const std::filesystem::path& server_folder,
                                                     const std::filesystem::path& backups_folder, HoldFor who) {
  HeldFolder held{std::move(lock), {}};
  // Opening takes the lock across processes only when there is a restore to recover.
  if (who == HoldFor::open && !has_interrupted_restore(server_folder, backups_folder)) return held;
  if (who == HoldFor::sweep && !folder_at(backups_folder)) return held;
  auto across = held.lock.hold_across_processes(backups_folder);
  if (!across) return FolderRefusal(std::move(across).error());
  // An error means the lock could not be tried properly; false means another holder has it.
  if (!across.value()) return FolderRefusal(HeldElsewhere{});
  // Recovery moves on only under both locks.
  if (who == HoldFor::open || who == HoldFor::backup_or_restore)
    held.settled = recover_interrupted_restores(server_folder, backups_folder);
  return held;
}

}  // namespace varn::backup
