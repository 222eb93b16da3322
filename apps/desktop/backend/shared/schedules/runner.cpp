#include "shared/schedules/runner.hpp"

#include <variant>

#include "core/state.hpp"
#include "core/stored_values.hpp"
#include "core/wording.hpp"
#include "shared/backups/held_folder.hpp"
#include "shared/backups/runner.hpp"
#include "shared/server/wording.hpp"
#include "varn/log/log.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop::shared {

namespace {

// A restore owns the server folder while it runs: a scheduled restart or command waits for
// no one and is skipped.
bool restoring(AppState& state) {
  auto folder = state.require_open_server_dir();
  return folder && state.restore_in_progress(*folder);
}

void log_skipped(const settings::ScheduledTask& task) {
  log::info(kBackupsLogTarget, "skipped a scheduled task while the server is being restored", {{"task", task.name}});
}

// The open server's supervisor, or none when a restore is under way and the task is skipped.
async::Task<Result<std::shared_ptr<supervisor::Supervisor>>> supervisor_unless_restoring(
    AppState& state, const settings::ScheduledTask& task) {
  auto sup = state.require_supervisor();
  if (!sup) co_return std::move(sup).error();
  auto acquire = state.attach_gate().acquire();
  AttachGate::Hold gate = co_await std::move(acquire);
  if (restoring(state)) {
    log_skipped(task);
    co_return std::shared_ptr<supervisor::Supervisor>();
  }
  co_return *sup;
}

async::Task<Result<void>> restart(AppState& state, const settings::ScheduledTask& task) {
  auto finding = supervisor_unless_restoring(state, task);
  auto found = co_await std::move(finding);
  if (!found) co_return std::move(found).error();
  std::shared_ptr<supervisor::Supervisor> running = *found;
  if (!running) co_return Result<void>();
  // A server that could not be started again is not stopped either.
  {
    auto looking = start_refusal_on_disk(state, running->spec().folder);
    if (auto refused = co_await std::move(looking)) co_return std::move(*refused);
  }
  if (!run_record_fits(*state.lock_settings(), running->spec().folder, running->spec().java))
    co_return settings_full_error("start server");
  if (supervisor::is_active(running->current_state())) {
    auto stopping = supervisor::stop_and_wait(running);
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return supervisor_user_error(stopped.error(), running->spec().java);
  }
  // The gate keeps an open or a restore from coming between the check and the start; a
  // server opened meanwhile is not started in place of the one that was stopped.
  auto acquire = state.attach_gate().acquire();
  AttachGate::Hold gate = co_await std::move(acquire);
  auto now = state.require_supervisor();
  if (!now) co_return std::move(now).error();
  if (*now != running) co_return Result<void>();
  if (restoring(state)) {
    log_skipped(task);
    co_return Result<void>();
  }
  auto looking = start_refusal_on_disk(state, running->spec().folder);
  if (auto refused = co_await std::move(looking)) co_return std::move(*refused);
  auto started = supervisor::start_process(running);
  if (!started) co_return supervisor_user_error(started.error(), running->spec().java);
  co_return Result<void>();
}

async::Task<Result<void>> send_command(AppState& state, const settings::ScheduledTask& task, std::string command) {
  auto finding = supervisor_unless_restoring(state, task);
  auto found = co_await std::move(finding);
  if (!found) co_return std::move(found).error();
  std::shared_ptr<supervisor::Supervisor> running = *found;
  if (!running) co_return Result<void>();
  auto sending = supervisor::send_console_command(running, std::move(command));
  auto sent = co_await std::move(sending);
  if (!sent) co_return supervisor_user_error(sent.error(), running->spec().java);
  co_return Result<void>();
}

}  // namespace

async::Task<Result<void>> run_scheduled_task(std::shared_ptr<AppHandle> app, settings::ScheduledTask task) {
  log::info(kBackupsLogTarget, "running scheduled task", {{"task", task.name}});
  app->emitter().emit("schedule:ran", json::Value(task.name));
  AppState& state = app->state();
  if (std::holds_alternative<settings::Action::Restart>(task.action.value)) {
    auto restarting = restart(state, task);
    co_return co_await std::move(restarting);
  }
  if (const auto* command = std::get_if<settings::Action::Command>(&task.action.value)) {
    auto sending = send_command(state, task, command->command);
    co_return co_await std::move(sending);
  }
  // The label exactly as stored, an empty one included.
  const auto& backup = std::get<settings::Action::Backup>(task.action.value);
  auto backing_up = perform_backup(app, backup.label, backup::BackupReason::Scheduled);
  auto made = co_await std::move(backing_up);
  if (!made) co_return std::move(made).error();
  co_return Result<void>();
}

}  // namespace varn::desktop::shared
