// The build and the machine it runs on, as the about view and the diagnostic report both show
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/handle.hpp"
#include "varn/settings/records.hpp"

namespace varn::desktop::shared {

inline constexpr std::string_view kBuildProfile = "release";
inline constexpr std::string_view kArch = "x86_64";

// "Stable", "Beta", "Alpha", "Internal".
std::string_view update_channel_label(settings::UpdateChannel channel);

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

}  // namespace varn::desktop::shared
