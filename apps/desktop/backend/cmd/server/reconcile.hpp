// Servers left running by an earlier run of VARN: what became of each recorded process,
// and ending one by force once it is checked to be that server still.
#pragma once

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop::cmd {

async::Task<void> reconcile_servers(Call& call);
async::Task<void> stop_unsupervised(Call& call);

}  // namespace varn::desktop::cmd
