// Updates in the user's words: why they are not set up, the update's failures and refusals, and
// the update-available notice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "notify/notice.hpp"
#include "varn/json/json.hpp"

namespace varn::desktop::shared {

// Why updates are not set up; nothing when they are.
std::optional<std::string> explain_updates_unavailable(const json::Value& configuration);
// The check or install asked of a build whose updates are not set up.
VarnError updates_not_set_up_error(const json::Value& configuration);

// An update that failed at any step; `technical` says where.
VarnError update_failed_error(std::string_view technical);
// The updater could not be made for a check; `technical` says why.
VarnError update_checker_not_started_error(std::string_view technical);
// The update server could not be reached for a check.
VarnError update_server_unreachable_error(std::string_view technical);
// An install asked when there is no newer release.
VarnError already_up_to_date_error();
// An install asked while one is under way.
VarnError already_updating_error();
// What the update check answers when the user switched checks off.
inline constexpr std::string_view kUpdateChecksOffText = "Update checking is switched off in Settings.";
// "Stop your server before updating".
VarnError server_active_error();
// "VARN is updating": the refusal of start_server while an update installs.
VarnError updating_start_refusal();

Notice update_available_notice(std::string_view version);

}  // namespace varn::desktop::shared
