// The scheduled-task commands and the open server's automatic-backup policy.
#include "cmd/schedules/policy.hpp"
#include "cmd/schedules/tasks.hpp"
#include "dispatch/commands.hpp"

namespace varn::desktop::cmd {

// Ties each command name to its handler; the names are what callers use, so renaming one here
// breaks them even though the code still compiles.
void register_schedules_commands(CommandTable& table) {
  table.install("backup_policy", &backup_policy);
  table.install("set_backup_policy", &set_backup_policy);
  table.install("list_schedules", &list_schedules);
  table.install("save_schedule", &save_schedule);
  table.install("delete_schedule", &delete_schedule);
  table.install("run_schedule_now", &run_schedule_now);
}

}  // namespace varn::desktop::cmd
