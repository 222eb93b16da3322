// The list of known servers: newest opened first with whether each folder is still there,
// renaming, forgetting (nothing on disk is touched) and where new servers go.
#pragma once

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop::cmd {

async::Task<void> list_recent_servers(Call& call);
async::Task<void> rename_server(Call& call);
async::Task<void> forget_server(Call& call);
async::Task<void> default_server_location(Call& call);

}  // namespace varn::desktop::cmd
