// Backup and restore failures in the user's words.
#pragma once

#include "app/error.hpp"
#include "varn/backup/error.hpp"
#include "varn/backup/restore.hpp"

namespace varn::desktop::cmd {

VarnError backup_user_error(const backup::BackupError& error);
// Adds which step failed, whether the server folder was already being changed, and the
// safety snapshot to go back to.
VarnError restore_user_error(const backup::RestoreError& error);

}  // namespace varn::desktop::cmd
