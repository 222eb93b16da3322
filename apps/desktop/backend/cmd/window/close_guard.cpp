#include "cmd/window/close_guard.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/log_targets.hpp"
#include "dispatch/args.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/termination_signals.hpp"
#include "varn/settings/server_list.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop::cmd {

namespace {

// What the end of the program waits for, whoever asks for it (the window, a signal).
enum class CloseWaitsFor { nothing, update, restore };

CloseWaitsFor what_a_close_waits_for(AppState& state) {
  // An installing update ends the program itself once the new one is in place; one that fails
  // lets the close go on.
  if (state.update_running()) return CloseWaitsFor::update;
  // A restore cut short leaves a half-replaced server folder; it stopped the server itself and
  // ends on its own.
  if (state.any_restore_in_progress()) return CloseWaitsFor::restore;
  return CloseWaitsFor::nothing;
}

}  // namespace

bool veto_close_request(AppState& state, EventEmitter& emitter) {
  const CloseWaitsFor waits_for = what_a_close_waits_for(state);
  if (waits_for == CloseWaitsFor::update) {
    log::info(kDesktopLogTarget, "close requested while an update installs; holding it");
    return true;
  }
  // A restore under way is held like a running server.
  bool active = waits_for == CloseWaitsFor::restore;
  {
    auto supervisor = state.lock_supervisor();
    if (*supervisor) active = active || supervisor::is_active((*supervisor)->current_state());
  }
  if (!active) return false;
  log::info(kDesktopLogTarget, "close requested while a server is running; asking first");
  emitter.emit("varn:close-requested", nullptr);
  return true;
}

namespace {

// How long the close waits for the event bridge to clear the stopped server's run record.
constexpr auto kRecordClearLimit = std::chrono::seconds(5);

// After a stop: the run record goes before the exit, or the next start would warn that the
// world may not have been saved. The bridge clears it once it has handled the exit; when
// it is slower than the bound, the record of the open server is cleared here.
async::Task<void> settle_run_record(AppState& state, std::uint64_t exits_before) {
  const auto until = std::chrono::steady_clock::now() + kRecordClearLimit;
  while (state.run_exits_handled() == exits_before && std::chrono::steady_clock::now() < until)
    co_await async::sleep_for(std::chrono::milliseconds(20));
  if (state.run_exits_handled() != exits_before) co_return;
  std::optional<std::filesystem::path> folder;
  {
    auto open = state.lock_open_server();
    if (*open) folder = (*open)->folder;
  }
  if (!folder) co_return;
  bool cleared = false;
  {
    auto s = state.lock_settings();
    if (auto* entry = settings::find_server(*s, *folder); entry && entry->last_run) {
      entry->last_run.reset();
      cleared = true;
    }
  }
  if (cleared) {
    auto saving = state.persist_settings();
    co_await std::move(saving);
  }
}

}  // namespace

async::Task<void> close_after_stopping(Call& call) {
  bool stop_server = Args(call).required("stopServer", json::read_bool);
  co_await close_gracefully(call.app, stop_server);
  call.reply.resolve(nullptr);
}

async::Task<void> close_gracefully(std::shared_ptr<AppHandle> app, bool stop_server) {
  if (stop_server) {
    AppState& state = app->state();
    auto supervisor = state.require_supervisor();
    if (supervisor && supervisor::is_active((*supervisor)->current_state())) {
      log::info(kDesktopLogTarget, "stopping the server before closing");
      const std::uint64_t exits_before = state.run_exits_handled();
      auto stopped = co_await supervisor::stop_and_wait(*supervisor);
      if (!stopped) {
        log::warn(kDesktopLogTarget, "could not stop the server cleanly before closing",
                  {{"error", supervisor::fmt_supervisor_error(stopped.error())}});
      } else {
        co_await settle_run_record(state, exits_before);
      }
    }
  }
  while (what_a_close_waits_for(app->state()) != CloseWaitsFor::nothing)
    co_await async::sleep_for(std::chrono::milliseconds(100));
  log::info(kDesktopLogTarget, "VARN closing");
  app->request_exit(0);
}

void close_on_termination_signals(std::shared_ptr<AppHandle> app, async::Runtime& runtime) {
  auto closing = std::make_shared<std::atomic<bool>>(false);
  platform::watch_termination_signals([app, &runtime, closing](int signal) {
    // One close; a later signal changes nothing (a kill is what ends the program at once).
    if (closing->exchange(true)) return;
    log::info(kDesktopLogTarget, "asked to end by a signal; closing", {{"signal", signal}});
    async::spawn_callable(runtime, [app] { return close_gracefully(app, true); });
  });
}

}  // namespace varn::desktop::cmd
