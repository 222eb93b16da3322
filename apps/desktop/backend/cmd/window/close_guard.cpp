#include "cmd/window/close_guard.hpp"

#include "dispatch/args.hpp"
#include "varn/log/log.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop {

namespace {

constexpr const char* kTarget = "varn_desktop";

// Starting, running and stopping hold the close back; every other state lets it through.
bool holds_close(supervisor::ServerState state) {
  using supervisor::ServerState;
  return state == ServerState::starting || state == ServerState::running || state == ServerState::stopping;
}

}  // namespace

bool veto_close_request(AppState& state, EventEmitter& emitter) {
  // An installing update ends the program itself once the new one is in place.
  if (state.update_running()) {
    log::info(kTarget, "close requested while an update installs; holding it");
    return true;
  }
  // A restore cut short leaves a half-replaced server folder: held like a running server.
  bool active = state.any_restore_in_progress();
  {
    auto supervisor = state.lock_supervisor();
    if (*supervisor) active = active || holds_close((*supervisor)->current_state());
  }
  if (!active) return false;
  log::info(kTarget, "close requested while a server is running; asking first");
  emitter.emit("varn:close-requested", nullptr);
  return true;
}

async::Task<void> close_after_stopping(Call& call) {
  bool stop_server = Args(call).required("stopServer", json::read_bool);
  if (stop_server) {
    auto supervisor = call.app->state().require_supervisor();
    if (supervisor && holds_close((*supervisor)->current_state())) {
      log::info(kTarget, "stopping the server before closing");
      auto stopped = co_await supervisor::stop_and_wait(*supervisor);
      if (!stopped) {
        log::warn(kTarget, "could not stop the server cleanly before closing",
                  {{"error", supervisor::fmt_supervisor_error(stopped.error())}});
      }
    }
  }
  // The restore is never cut short: it stopped the server itself and ends on its own.
  while (call.app->state().any_restore_in_progress()) co_await async::sleep_for(std::chrono::milliseconds(100));
  log::info(kTarget, "VARN closing");
  call.app->request_exit(0);
  call.reply.resolve(nullptr);
}

}  // namespace varn::desktop
