// Holding a server folder for what reads or changes it: an open, a backup, a restore, a start.
// The one place that decides when a swap an earlier run cut short is settled
// (recover_interrupted_restores is called from here alone): the caller brings this program's
// lock of the folder, hold_server_folder holds it against other programs too (the lock file
// in the backups folder), settles what an earlier run left when the holder is one that settles,
// and hands the lock back with what the settling did. A record that still stands after that
// refuses creation and the restore whoever calls them (standing_restore); they settle nothing.
#pragma once

#include "varn/backup/error.hpp"
#include "varn/backup/operation_lock.hpp"
#include "varn/backup/restore.hpp"

#include <cstdint>
#include <filesystem>
#include <variant>
#include <vector>

namespace varn::backup {

// Another program holds the folder: it is backing the server up or restoring it.
struct HeldElsewhere {};
// Why a folder is left alone, with nothing done: another program holds it, or the lock that
// would hold it against other programs cannot be taken (the error says why).
using FolderRefusal = std::variant<HeldElsewhere, BackupError>;

// Who holds the folder, which decides what holding it does.
enum class HoldFor : std::uint8_t {
  // An open, before it looks at the folder: a swap cut short is settled. Where no record of a
  // swap stands there is nothing to settle, and nothing else is done.
  open,
  // An open's sweep of what interrupted backups and restores left, once the folder is open:
  // nothing is settled again (the open has had its go, and its notice comes once), and no
  // backups folder is made; without one no other program works on the folder, and nothing
  // else is done.
  sweep,
  // A backup or a restore: the backups folder is made when missing, and a swap cut short is
  // settled before the operation looks at the folder.
  backup_or_restore,
  // A start, which refuses a folder a record stands in and settles nothing (the next open,
  // backup or restore does): holding the folder tells another program in the middle of its
  // swap from a swap cut short.
  start,
};

struct HeldFolder {
  FolderLock lock;  // also held against other programs when holding the folder took that lock
  // What became of each swap an earlier run left part-way, one per record: the notices' facts.
  std::vector<InterruptedRestore> settled;
};

// Blocking: holds `server_folder` for `who`, `lock` being this program's lock of it. Refused
// when another program holds it, or when the lock against other programs cannot be taken
// (FolderLock::hold_across_processes); then `lock` is let go.
Result<HeldFolder, FolderRefusal> hold_server_folder(FolderLock lock, const std::filesystem::path& server_folder,
                                                     const std::filesystem::path& backups_folder, HoldFor who);

}  // namespace varn::backup
