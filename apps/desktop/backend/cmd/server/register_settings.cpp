// The server commands that configure and create servers: launch settings and the Java
// list, the recent servers, server.properties, creation with its sources and versions,
// and the reconciling of servers left running.
#include "cmd/server/create_server.hpp"
#include "cmd/server/launch_settings.hpp"
#include "cmd/server/properties_commands.hpp"
#include "cmd/server/recent_servers.hpp"
#include "cmd/server/reconcile.hpp"
#include "cmd/server/sources.hpp"
#include "dispatch/commands.hpp"

namespace varn::desktop::cmd {

void register_server_settings_commands(CommandTable& table) {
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
