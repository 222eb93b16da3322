/*
 * Sends the update-available notice if the user's switch allows it.
 */
#include "shared/update/update_notice.hpp"

#include "core/state.hpp"
#include "shared/update/wording.hpp"

namespace varn::desktop::shared {

void notify_update_available(AppState& state, EventEmitter& emitter, std::string_view version) {
  Notice notice = update_available_notice(version);
  bool wanted;
  {
    // The settings lock ends with this block, so it is given back before the notice is emitted.
    auto settings = state.lock_settings();
    wanted = settings->app.notifications.update_available;
  }
  if (!wanted) return;
  (void)emit_notice(emitter, notice);
}

void notify_update_available(AppHandle& app, std::string_view version) {
  notify_update_available(app.state(), app.emitter(), version);
}

}  // namespace varn::desktop::shared
