// The update-available notice, as the user's notification switch allows it.
#pragma once

#include <string_view>

#include "core/handle.hpp"
#include "notify/notice.hpp"

namespace varn::desktop::shared {

// Emits the update-available notice when the user keeps that notice switched on (read
// from the settings at this moment), with a debug "notifying" line first.
void notify_update_available(AppState& state, EventEmitter& emitter, std::string_view version);
void notify_update_available(AppHandle& app, std::string_view version);

}  // namespace varn::desktop::shared
