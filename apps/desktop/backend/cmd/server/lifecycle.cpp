/*
 * Carries out start, stop, force-stop and console commands on the open server's supervisor,
 * turning the supervisor's errors into recorded refusals. Starting is the guarded one: under the
 * attach gate it checks for a running update, a restore, a refusal found on disk, the current
 * state and room in the settings, and only then launches. Stopping and force-stopping wait for the
 * exit and answer with its summary.
 */
#include "cmd/server/lifecycle.hpp"

#include "cmd/server/open.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/stored_values.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/reject.hpp"
#include "shared/backups/held_folder.hpp"
#include "shared/backups/wording.hpp"
#include "shared/server/wording.hpp"
#include "shared/update/update.hpp"
#include "shared/update/wording.hpp"
#include "varn/log/log.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop::cmd {

namespace {

using supervisor::ServerState;
using supervisor::SupervisorError;

// Does not return, so callers may use the result after their failure test without an else branch.
[[noreturn]] void reject_recorded(Call& call, const supervisor::Supervisor& sup, const SupervisorError& error) {
  reject(record_error(call.app->state(), shared::supervisor_user_error(error, sup.spec().java)));
}

// A crashed server may be started again; any state not named here counts as already running.
bool can_start(ServerState state) {
  return state == ServerState::never_started || state == ServerState::stopped || state == ServerState::crashed;
}

}  // namespace

async::Task<void> start_server(Call& call) {
  AppState& state = call.app->state();
  // Held from the state check to the launch, so an open cannot replace the supervisor
  // while it is being started (and leave a live server behind).
  auto acquire = state.attach_gate().acquire();
  AttachGate::Hold gate = co_await std::move(acquire);
  // Tested after the wait for the gate, because an update may have begun in the meantime.
  if (state.update_running()) reject(record_error(state, shared::updating_start_refusal()));
  std::shared_ptr<supervisor::Supervisor> sup = or_reject(state.require_supervisor());
  if (state.restore_in_progress(sup->spec().folder)) {
    reject(record_error(state, shared::restore_under_way_error(ErrorComponent::supervisor, "start server")));
  }
  auto looking = shared::start_refusal_on_disk(state, sup->spec().folder);
  if (auto refused = co_await std::move(looking)) reject(record_error(state, std::move(*refused)));
  // Read only after the disk check was awaited, so the decision rests on the state as it is now
  // and not as it was before the wait.
  const ServerState current = sup->current_state();
  if (!can_start(current)) {
    reject(record_error(state, shared::already_running_error(current)));
  }
  // The run record is written later, by the event bridge, when it is too late to refuse; so the
  // room for it is checked before the launch.
  if (!run_record_fits(*state.lock_settings(), sup->spec().folder, sup->spec().java)) {
    reject(record_error(state, settings_full_error("start server")));
  }
  auto started = supervisor::start_process(sup);
  // The gate has done its work once the launch was attempted, so it is released before either
  // answer is given.
  gate.release();
  if (!started) reject_recorded(call, *sup, started.error());
  call.reply.resolve(nullptr);
}

async::Task<void> stop_server(Call& call) {
  std::shared_ptr<supervisor::Supervisor> sup = or_reject(call.app->state().require_supervisor());
  // The local shared pointer keeps this supervisor alive through the wait, even if the state lets
  // go of it.
  auto stopping = supervisor::stop_and_wait(sup);
  auto report = co_await std::move(stopping);
  if (!report) reject_recorded(call, *sup, report.error());
  call.reply.resolve(supervisor::summarize_exit(report.value()));
}

async::Task<void> kill_server(Call& call) {
  std::shared_ptr<supervisor::Supervisor> sup = or_reject(call.app->state().require_supervisor());
  // Logged before the kill, so the request is on record even if the wait ends in an error.
  log::warn(kServerLogTarget, "force-stopping the server at the user's request");
  auto killing = supervisor::kill_and_wait(sup);
  auto report = co_await std::move(killing);
  if (!report) reject_recorded(call, *sup, report.error());
  call.reply.resolve(supervisor::summarize_exit(report.value()));
}

async::Task<void> send_command(Call& call) {
  std::string text = Args(call).required("command", [](const json::Value& v) { return json::read_string(v); });
  std::shared_ptr<supervisor::Supervisor> sup = or_reject(call.app->state().require_supervisor());
  auto sending = supervisor::send_console_command(sup, std::move(text));
  auto sent = co_await std::move(sending);
  if (!sent) reject_recorded(call, *sup, sent.error());
  call.reply.resolve(nullptr);
}

}  // namespace varn::desktop::cmd
