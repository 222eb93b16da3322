// The server commands: open and identify, lifecycle, status and EULA.
#include "cmd/server/lifecycle.hpp"
#include "cmd/server/open.hpp"
#include "cmd/server/status.hpp"
#include "dispatch/commands.hpp"

namespace varn::desktop::cmd {

void register_server_commands(CommandTable& table) {
  table.install("identify_server", &identify_server);
  table.install("open_server", &open_server);
  table.install("start_server", &start_server);
  table.install("stop_server", &stop_server);
  table.install("kill_server", &kill_server);
  table.install("send_command", &send_command);
  table.install("server_state", &server_state);
  table.install("console_backlog", &console_backlog);
  table.install("metrics_history", &metrics_history);
  table.install("online_players", &online_players);
  table.install("accept_eula", &accept_eula);
}

}  // namespace varn::desktop::cmd
