/*
 * Gathers the facts about the application and the machine into one JSON view, and renders the same
 * view as text for a support request. Both commands build the view afresh on each call, so the
 * settings screen and the support text draw on the same source. The text is made by reading the
 * view's keys back, which ties the two functions together: a key renamed or retyped in the first
 * must be changed in the second.
 */
#include "cmd/support/about.hpp"

#include "cmd/support/links.hpp"
#include "core/state.hpp"
#include "core/wording.hpp"
#include "shared/system/description.hpp"
#include "varn/platform/paths.hpp"
#include "varn/settings/locations.hpp"

namespace varn::desktop::cmd {

json::Value build_about_view(AppState& state) {
  const shared::SystemDescription system = shared::describe_system(state);
  json::Value view = json::Value::object();
  view["name"] = std::string(kProductName);
  view["expandedName"] = std::string(kExpandedName);
  view["tagline"] = std::string(kTagline);
  view["version"] = system.version;
  view["channel"] = std::string(system.channel);
  view["buildProfile"] = std::string(system.build_profile);
  view["os"] = system.os;
  view["arch"] = std::string(system.arch);
  view["cpuCount"] = system.cpu_count;
  view["memoryMb"] = system.memory_mb;
  const auto& log_dir = state.log_dir();
  // With no log folder the key is still present and holds null; the settings path below is treated
  // the same way when it cannot be resolved.
  view["logDir"] = log_dir ? json::Value(platform::path_display(*log_dir)) : json::Value(nullptr);
  auto settings_path = settings::resolve_settings_path();
  view["settingsPath"] = settings_path ? json::Value(platform::path_display(*settings_path)) : json::Value(nullptr);
  view["discordUrl"] = std::string(kCommunityLink);
  return view;
}

std::string system_information_text(const json::Value& about) {
  // Reads a key as a string, so it suits only those keys the view stores as text; the two numbers
  // are read separately as 64-bit integers.
  const auto text = [&](const char* key) { return about[key].get<std::string>(); };
  const std::uint64_t memory_mb = about["memoryMb"].get<std::uint64_t>();
  return "VARN " + text("version") + " (" + text("buildProfile") + " build, " + text("channel") + " channel)\n" +
         text("os") + "\n" + text("arch") + " \u00b7 " + std::to_string(about["cpuCount"].get<std::uint64_t>()) +
         " cores \u00b7 " + format_byte_size(memory_mb << 20) + " RAM";
}

async::Task<void> about(Call& call) {
  call.reply.resolve(build_about_view(call.app->state()));
  co_return;
}

async::Task<void> system_information(Call& call) {
  call.reply.resolve(system_information_text(build_about_view(call.app->state())));
  co_return;
}

}  // namespace varn::desktop::cmd
