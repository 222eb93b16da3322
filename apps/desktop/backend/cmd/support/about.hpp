// Who the application is and what it runs on: the about view of the settings screen and the
// same facts as three lines of text for a support request.
#pragma once

#include <string>
#include <string_view>

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop::cmd {

inline constexpr std::string_view kProductName = "VARN";
inline constexpr std::string_view kExpandedName = "Versatile Administration of Resident Nodes";
inline constexpr std::string_view kTagline = "Your own Minecraft server, without the command line.";

// The system's description (shared/system/description.hpp) with the product's names, the
// folders of its logs and settings and the community link.
json::Value build_about_view(AppState& state);

// "VARN 0.1.0-alpha (release build, Alpha channel)\n{os}\nx86_64 · 16 cores · 32.0 GB RAM"
std::string system_information_text(const json::Value& about);

async::Task<void> about(Call& call);
async::Task<void> system_information(Call& call);

}  // namespace varn::desktop::cmd
