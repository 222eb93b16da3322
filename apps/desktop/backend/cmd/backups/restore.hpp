// Putting a backup back into the open server's folder: the plan shown before, and the restore.
#pragma once

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop::cmd {

// {id} -> {backup, serverRunning, warnings}; changes nothing.
async::Task<void> plan_restore(Call& call);
// {id} -> {restored, safetySnapshot, filesRestored, replaced}. Stops an active server first
// and leaves it stopped. While it runs, starts, backups and other restores of the server are
// refused; "restore:progress" and "restore:step" follow the engine's reports.
async::Task<void> restore_backup(Call& call);

}  // namespace varn::desktop::cmd
