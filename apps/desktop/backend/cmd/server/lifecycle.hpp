// Starting, stopping, force-stopping and commanding the open server through its supervisor.
// Progress reaches the front-end as supervisor events; these answer once the supervisor
// has done its part (started, ended, or taken the command).
#pragma once

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop::cmd {

async::Task<void> start_server(Call& call);
async::Task<void> stop_server(Call& call);
async::Task<void> kill_server(Call& call);
async::Task<void> send_command(Call& call);

}  // namespace varn::desktop::cmd
