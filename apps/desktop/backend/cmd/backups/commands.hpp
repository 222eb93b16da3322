// The commands over the open server's backups folder (<server folder>/backups). Reading the
// manifests and deleting files run on the blocking pool.
#pragma once

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop::cmd {

async::Task<void> list_backups(Call& call);  // BackupView[], newest first
// {label} -> its BackupView: a manual backup, labelled "Manual backup" when the label is blank.
async::Task<void> create_backup(Call& call);
async::Task<void> verify_backup(Call& call);        // {id} -> null
async::Task<void> delete_backup(Call& call);        // {id, confirmed} -> null; a manual backup needs confirmed
async::Task<void> backup_archive_path(Call& call);  // {id} -> the archive's path
async::Task<void> backups_location(Call& call);     // the backups folder's path, existing or not
// {path}: shows the folder, or a file's folder, inside the open server's folder or its backups
// folder only.
async::Task<void> reveal_in_explorer(Call& call);

}  // namespace varn::desktop::cmd
