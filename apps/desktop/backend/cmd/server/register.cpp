// The server commands: open and identify, lifecycle, status and EULA; launch settings and
// the Java list, the recent servers, server.properties, creation with its sources and
// versions, and the reconciling of servers left running.
#include "cmd/server/create_server.hpp"
#include "cmd/server/launch_settings.hpp"
#include "cmd/server/lifecycle.hpp"
#include "cmd/server/open.hpp"
#include "cmd/server/properties_commands.hpp"
#include "cmd/server/recent_servers.hpp"
#include "cmd/server/reconcile.hpp"
#include "cmd/server/sources.hpp"
#include "cmd/server/status.hpp"
#include "dispatch/commands.hpp"

namespace varn::desktop::cmd {

// Fills the table with the name-to-handler pairs of the server group. The string is the name a
// command is installed under and the second argument a pointer to its coroutine, so renaming a C++
// function leaves the name callers use unchanged, while changing the string changes it for them. A
// handler declared in one of the included headers is not installed by that alone: it needs its own
// line here.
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
  // The entries from here to the end appear with the same names and handlers in
  // register_server_settings_commands, so a change made to one of the two lists does not reach the
  // other.
  table.install("launch_settings", &launch_settings);
  table.install("set_launch_settings", &set_launch_settings);
  table.install("list_java", &list_java);
  table.install("list_recent_servers", &list_recent_servers);
  table.install("rename_server", &rename_server);
  table.install("forget_server", &forget_server);
  table.install("default_server_location", &default_server_location);
  table.install("server_properties", &server_properties);
  table.install("save_server_properties", &save_server_properties);
  table.install("create_server", &create_server);
  table.install("list_server_sources", &list_server_sources);
  table.install("list_server_versions", &list_server_versions);
  table.install("reconcile_servers", &reconcile_servers);
  table.install("stop_unsupervised", &stop_unsupervised);
}

}  // namespace varn::desktop::cmd
