/*
 * Gathers build constants, the update channel from the settings and facts about the machine into
 * one SystemDescription, holding the settings lock only while the channel is copied.
 */
#include "shared/system/description.hpp"

#include "core/outside.hpp"
#include "core/state.hpp"
#include "shared/system/windows_version.hpp"
#include "varn/platform/proc_info.hpp"

namespace varn::desktop::shared {

std::string_view update_channel_label(settings::UpdateChannel channel) {
  switch (channel) {
    case settings::UpdateChannel::stable:
      return "Stable";
    case settings::UpdateChannel::beta:
      return "Beta";
    case settings::UpdateChannel::alpha:
      return "Alpha";
    case settings::UpdateChannel::internal:
      return "Internal";
  }
  // Reached only by a value outside the enumeration.
  return "Alpha";
}

SystemDescription describe_system(AppState& state) {
  settings::UpdateChannel channel;
  {
    // The block releases the lock before the registry and memory are queried, so those reads don't
    // hold up other users of the settings.
    auto s = state.lock_settings();
    channel = s->app.channel;
  }
  SystemDescription d;
  d.version = app_version_text();
  d.build_profile = kBuildProfile;
  d.channel = update_channel_label(channel);
  d.os = describe_windows_version(*registry_of(state.outside()));
  d.arch = kArch;
  d.cpu_count = platform::logical_processor_count();
  d.memory_mb = machine_memory_mb(state.outside());
  return d;
}

}  // namespace varn::desktop::shared
