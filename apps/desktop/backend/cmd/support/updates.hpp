// The Updates section of the settings screen: asking whether a newer VARN exists, and
// installing it (which restarts the application).
#pragma once

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop::cmd {

async::Task<void> check_for_updates(Call& call);
async::Task<void> install_update(Call& call);

}  // namespace varn::desktop::cmd
