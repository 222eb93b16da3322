// Who the application is and what it runs on: the about view of the settings screen and the
// same facts as three lines of text for a support request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"
#include "varn/settings/records.hpp"

namespace varn::desktop::support {

inline constexpr std::string_view kProductName = "VARN";
inline constexpr std::string_view kExpandedName = "Versatile Administration of Resident Nodes";
inline constexpr std::string_view kTagline = "Your own Minecraft server, without the command line.";
inline constexpr std::string_view kBuildProfile = "release";
inline constexpr std::string_view kArch = "x86_64";

// "Stable", "Beta", "Alpha", "Internal".
std::string_view update_channel_label(settings::UpdateChannel channel);

// The build and the machine, as the about view and the diagnostic report both show them.
struct SystemDescription {
  std::string version;
  std::string_view build_profile;
  std::string_view channel;  // update_channel_label of the settings' channel
  std::string os;            // describe_windows_version of the state's registry
  std::string_view arch;
  std::uint64_t cpu_count = 0;
  std::uint64_t memory_mb = 0;
};

// Takes the settings lock for the channel.
SystemDescription describe_system(AppState& state);

json::Value build_about_view(AppState& state);

// "VARN 0.1.0-alpha (release build, Alpha channel)\n{os}\nx86_64 · 16 cores · 32.0 GB RAM"
std::string system_information_text(const json::Value& about);

}  // namespace varn::desktop::support

namespace varn::desktop::cmd {

async::Task<void> about(Call& call);
async::Task<void> system_information(Call& call);

}  // namespace varn::desktop::cmd
