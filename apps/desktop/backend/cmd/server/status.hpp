// What the front-end asks of the open server at any moment: its state with the label
// shown for it, the console backlog, the resource history, the players online; and the
// user's acceptance of the Minecraft EULA.
#pragma once

#include <cstddef>

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"
#include "varn/json/text.hpp"
#include "varn/supervisor/records.hpp"

namespace varn::desktop::cmd {

// The most lines or samples one backlog or history answer holds.
inline constexpr std::size_t MAX_HISTORY_LIMIT = 5000;

// {"state","label","canStart","isActive"}.
json::Value state_view(supervisor::ServerState state);

async::Task<void> server_state(Call& call);
async::Task<void> console_backlog(Call& call);
async::Task<void> metrics_history(Call& call);
async::Task<void> online_players(Call& call);
async::Task<void> accept_eula(Call& call);

}  // namespace varn::desktop::cmd
