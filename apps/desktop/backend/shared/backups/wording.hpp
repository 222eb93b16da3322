// Backup and restore failures in the user's words.
#pragma once

#include "core/error.hpp"
#include "notify/notice.hpp"
#include "varn/backup/error.hpp"
#include "varn/backup/restore.hpp"

namespace varn::desktop::shared {

VarnError backup_user_error(const backup::BackupError& error);
// Adds which step failed, whether the server folder was already being changed, and the
// safety snapshot to go back to.
VarnError restore_user_error(const backup::RestoreError& error);

// What became of a restore the end of the program cut short in its swap: finished, put back,
// or neither for now.
Notice interrupted_restore_notice(const backup::InterruptedRestore& restore);

}  // namespace varn::desktop::shared
