// The few ways out of the application: the four links it offers itself, the community link,
// and the folder of its own log files.
#pragma once

#include <array>
#include <string_view>

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop::cmd {

inline constexpr std::string_view kPaperSite = "https://papermc.io/";
inline constexpr std::string_view kJavaVendorSite = "https://adoptium.net/";
inline constexpr std::string_view kCommunityLink = "https://discord.gg/varn";
inline constexpr std::string_view kEulaPage = "https://aka.ms/MinecraftEULA";

inline constexpr std::array<std::string_view, 4> kAllowedLinks = {kPaperSite, kJavaVendorSite, kCommunityLink,
                                                                  kEulaPage};

// Equal to one of the four over its whole length: nothing trimmed, case counts, no normalising.
bool is_allowed_link(std::string_view url);

async::Task<void> open_external(Call& call);
async::Task<void> discord_url(Call& call);
async::Task<void> open_log_folder(Call& call);

}  // namespace varn::desktop::cmd
