// The support commands of the settings and about screens: application settings, about and
// system information, managed Java runtimes, the links out of the application, and updates.
#include "cmd/support/about.hpp"
#include "cmd/support/app_settings.hpp"
#include "cmd/support/java.hpp"
#include "cmd/support/links.hpp"
#include "cmd/support/updates.hpp"
#include "dispatch/commands.hpp"

namespace varn::desktop::cmd {

void register_support_commands(CommandTable& table) {
  table.install("app_settings", &app_settings);
  table.install("set_app_settings", &set_app_settings);
  table.install("complete_first_run", &complete_first_run);
  table.install("acknowledge_alpha_notice", &acknowledge_alpha_notice);
  table.install("about", &about);
  table.install("system_information", &system_information);
  table.install("open_external", &open_external);
  table.install("discord_url", &discord_url);
  table.install("open_log_folder", &open_log_folder);
  table.install("install_java", &install_java);
  table.install("managed_runtimes", &managed_runtimes);
  table.install("check_for_updates", &check_for_updates);
  table.install("install_update", &install_update);
}

}  // namespace varn::desktop::cmd
