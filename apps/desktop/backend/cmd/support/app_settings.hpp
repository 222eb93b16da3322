// The application-wide settings as the settings screen reads and changes them, with the
// machine's memory figures beside them, and the two flags of the first-run flow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"
#include "varn/settings/records.hpp"

namespace varn::desktop::cmd {

// The heap suggested for a server on a machine with `machine_mb` MiB (0: not known).
std::uint32_t recommended_heap_mb(std::uint64_t machine_mb);
// The largest heap that still leaves the machine room (0: not known).
std::uint32_t comfortable_maximum_mb(std::uint64_t machine_mb);

// The argument of set_app_settings; absent or null members leave their setting as it is.
struct AppSettingsPatch {
  std::optional<std::uint32_t> default_heap_mb;
  std::optional<std::string> servers_dir;
  std::optional<bool> check_for_updates;
  std::optional<settings::NotificationSettings> notifications;
};

// An object (unknown keys ignored) or an array of exactly four values; throws json::ReadError.
AppSettingsPatch read_app_settings_patch(const json::Value& value);

json::Value build_app_settings_view(AppState& state);

async::Task<void> app_settings(Call& call);
async::Task<void> set_app_settings(Call& call);
async::Task<void> complete_first_run(Call& call);
async::Task<void> acknowledge_alpha_notice(Call& call);

}  // namespace varn::desktop::cmd
