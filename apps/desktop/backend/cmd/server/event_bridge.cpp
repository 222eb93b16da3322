#include "cmd/server/event_bridge.hpp"

#include <chrono>
#include <exception>
#include <variant>

#include "cmd/server/wording.hpp"
#include "core/log_targets.hpp"
#include "core/state.hpp"
#include "core/stored_values.hpp"
#include "notify/notice.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/clock.hpp"
#include "varn/platform/paths.hpp"
#include "varn/settings/server_list.hpp"
#include "varn/supervisor/diagnose.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop::cmd {

namespace {

constexpr std::string_view kSupervisorEvent = "supervisor:event";
constexpr std::string_view kLagEvent = "supervisor:lagged";

// The bridge's own entry: by id while it exists, else the folder's (made when missing, so
// a run record is never lost).
settings::ServerEntry& entry_for(settings::Settings& s, const BridgeServer& server) {
  for (auto& entry : s.servers)
    if (entry.id == server.id) return entry;
  return settings::touch_server(s, server.folder);
}

settings::ServerEntry* existing_entry(settings::Settings& s, const BridgeServer& server) {
  for (auto& entry : s.servers)
    if (entry.id == server.id) return &entry;
  return settings::find_server(s, server.folder);
}

// A failed emit is dropped and the bridge goes on with the next batch, also when the
// emitter throws.
template <class Emit>
void emit_quietly(Emit&& emit) {
  try {
    (void)emit();
  } catch (const std::exception&) {
  }
}

bool raises_notice(supervisor::ExitOutcome outcome) {
  using supervisor::ExitOutcome;
  return outcome == ExitOutcome::crashed || outcome == ExitOutcome::startup_failed ||
         outcome == ExitOutcome::disappeared;
}

}  // namespace

std::string_view outcome_log_name(supervisor::ExitOutcome outcome) {
  using supervisor::ExitOutcome;
  switch (outcome) {
    case ExitOutcome::clean:
      return "Clean";
    case ExitOutcome::self_stopped:
      return "SelfStopped";
    case ExitOutcome::crashed:
      return "Crashed";
    case ExitOutcome::killed:
      return "Killed";
    case ExitOutcome::startup_failed:
      return "StartupFailed";
    case ExitOutcome::disappeared:
      return "Disappeared";
  }
  return "Disappeared";
}

EventBridge::EventBridge(std::shared_ptr<AppHandle> app, BridgeServer server)
    : app_(std::move(app)), server_(std::move(server)) {}

void EventBridge::handle_lag(std::uint64_t count) {
  std::string text;
  json::append_integer(text, count);
  waiting_.emplace_back(kLagEvent, json::Text::written(std::move(text)));
}

void EventBridge::handle(const supervisor::SupervisorEvent& event) {
  namespace ev = supervisor::events;
  if (const auto* spawned = std::get_if<ev::Spawned>(&event)) {
    if (spawned->pid) {
      flush();
      on_spawned(*spawned->pid, spawned->started_ms);
    }
  } else if (const auto* failed = std::get_if<ev::LaunchFailed>(&event)) {
    flush();
    log::error(kAppLogTarget, "could not launch java", {{"java", failed->java}, {"reason", failed->reason}});
  } else if (const auto* exited = std::get_if<ev::Exited>(&event)) {
    flush();
    on_exited(exited->report);
  }
  // Lifecycle events never give way; console lines and the like may on the way to a page
  // that is behind, which then hears of it as a lag.
  std::string text;
  try {
    supervisor::append_event_json(text, event);
  } catch (const json::Error&) {
    return;  // an event that cannot be written is dropped, and the bridge goes on
  }
  waiting_.emplace_back(kSupervisorEvent, json::Text::written(std::move(text)), !supervisor::is_lifecycle(event));
}

void EventBridge::flush() {
  if (waiting_.empty()) return;
  emit_quietly([&] { return app_->emitter().emit_batch(waiting_, kLagEvent); });
  waiting_.clear();
}

void EventBridge::on_spawned(std::uint32_t pid, std::uint64_t started_ms) {
  AppState& state = app_->state();
  // The moment of the launch, not of this handling: a bridge that fell behind must not make
  // the record look younger than the process it names.
  settings::RunRecord record{pid, started_ms != 0 ? started_ms : platform::now_unix_ms(), server_.java};
  bool kept = false;
  {
    auto s = state.lock_settings();
    kept = change_keeping_file_readable(*s, [&](settings::Settings& changed) {
      settings::ServerEntry& entry = entry_for(changed, server_);
      entry.last_run = record;
      entry.last_opened_ms = record.started_ms;  // a run moves its server up the recent list
    });
  }
  // The start made room for it; only settings filled since can leave the run unrecorded.
  if (kept) {
    written_ = record;
    state.persist_settings_blocking();
  } else {
    log::warn(kAppLogTarget, "could not record the server's run: the settings are full", {{"pid", pid}});
  }
  log::info(kAppLogTarget, "server started", {{"pid", pid}, {"directory", platform::path_display(server_.folder)}});
}

void EventBridge::on_exited(const supervisor::ExitReport& report) {
  AppState& state = app_->state();
  bool cleared = false;
  if (written_) {
    auto s = state.lock_settings();
    // Only the record of the process this bridge saw start: a newer run's record stays.
    settings::ServerEntry* entry = existing_entry(*s, server_);
    if (entry && entry->last_run == written_) {
      entry->last_run.reset();
      entry->last_opened_ms = platform::now_unix_ms();
      cleared = true;
    }
  }
  written_.reset();
  // On disk before the exit counts as handled: a close waits for that, then the program ends.
  if (cleared) state.persist_settings_blocking();
  state.note_run_exit_handled();

  const auto ran_for_s = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::max(report.ran_for, supervisor::Duration{0})).count());
  if (report.code)
    log::info(kAppLogTarget, "server exited",
              {{"outcome", outcome_log_name(report.outcome)}, {"code", *report.code}, {"ran_for_s", ran_for_s}});
  else
    log::info(kAppLogTarget, "server exited",
              {{"outcome", outcome_log_name(report.outcome)}, {"ran_for_s", ran_for_s}});

  if (!raises_notice(report.outcome)) return;
  Notice notice = server_stopped_notice(report);
  bool wanted;
  {
    auto s = state.lock_settings();
    wanted = s->app.notifications.server_crashed;
  }
  if (!wanted) return;
  emit_quietly([&] { return emit_notice(app_->emitter(), notice); });
}

async::Task<void> forward_supervisor_events(std::shared_ptr<AppHandle> app,
                                            async::Subscription<supervisor::SupervisorEvent> events,
                                            BridgeServer server) {
  EventBridge bridge(std::move(app), std::move(server));
  for (;;) {
    // Everything that is there, in one wake-up: lifecycle events the lag skipped over
    // come first, right after the lag report.
    auto batch = co_await events.receive_batch();
    if (batch.lagged > 0) bridge.handle_lag(batch.lagged);
    for (const auto& event : batch.events) bridge.handle(*event);
    bridge.flush();
    if (batch.closed) co_return;
  }
}

void start_event_bridge(const std::shared_ptr<AppHandle>& app,
                        const std::shared_ptr<supervisor::Supervisor>& supervisor, std::string server_id) {
  BridgeServer server{std::move(server_id), supervisor->spec().folder, supervisor->spec().java};
  supervisor->runtime().spawn(forward_supervisor_events(app, supervisor->subscribe_events(), std::move(server)));
}

}  // namespace varn::desktop::cmd
