// The backup and restore commands.
#include "cmd/backups/commands.hpp"
#include "cmd/backups/restore.hpp"
#include "dispatch/commands.hpp"
#include "shared/backups/runner.hpp"

namespace varn::desktop::cmd {

// Binds each command name to its handler, including the two restore commands from restore.hpp.
// Callers depend on the strings, so a handler can be renamed freely while its string must stay the
// same.
void register_backups_commands(CommandTable& table) {
  table.install("list_backups", &list_backups);
  table.install("create_backup", &create_backup);
  table.install("verify_backup", &verify_backup);
  table.install("delete_backup", &delete_backup);
  table.install("backup_archive_path", &backup_archive_path);
  table.install("backups_location", &backups_location);
  table.install("reveal_in_explorer", &reveal_in_explorer);
  table.install("plan_restore", &plan_restore);
  table.install("restore_backup", &restore_backup);
}

}  // namespace varn::desktop::cmd
