/*
 * Plans and carries out the restore of a backup into the open server's folder. The plan only looks
 * up the backup and gathers warnings. The restore goes through fixed stages: it marks the server
 * as being restored, stops it if active, takes the folder lock, runs the engine on the blocking
 * pool, then clears the mark and answers. The mark keeps other operations away for the whole
 * command, while the lock passes into the job and may outlive it until replaced items are deleted.
 */
#include "cmd/backups/restore.hpp"

#include <asio/post.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/reject.hpp"
#include "shared/backups/held_folder.hpp"
#include "shared/backups/runner.hpp"
#include "shared/backups/views.hpp"
#include "shared/backups/wording.hpp"
#include "shared/backups/worldsync.hpp"
#include "shared/server/wording.hpp"
#include "varn/backup/folder.hpp"
#include "varn/backup/restore.hpp"
#include "varn/log/log.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop::cmd {

namespace {

std::string read_id(const Call& call) {
  return Args(call).required("id", [](const json::Value& v) { return json::read_string(v); });
}

void emit_restore_step(AppHandle& app, std::string_view label) {
  (void)app.emitter().emit("restore:step", json::Value(std::string(label)));
}

// Sends the step's wire name and its progress as a two-element array, then the step's label as a
// separate event. The label is therefore sent again with each progress report of the same step,
// and listeners must accept repeats.
void emit_restore_progress(AppHandle& app, backup::RestoreStep step, const backup::BackupProgress& progress) {
  json::Value pair = json::Value::array();
  pair.push_back(std::string(backup::restore_step_wire_name(step)));
  pair.push_back(backup::serialize_backup_progress(progress));
  (void)app.emitter().emit("restore:progress", pair);
  emit_restore_step(app, shared::restore_step_label(step));
}

using JobFailure = std::variant<backup::BackupError, backup::RestoreError, backup::FolderRefusal>;
using JobResult = varn::Result<backup::RestoreOutcome, JobFailure>;

}  // namespace

async::Task<void> plan_restore(Call& call) {
  const std::string id = read_id(call);
  AppState& state = call.app->state();
  auto folder = or_reject(state.require_open_server_dir());
  auto work = [backups = folder / "backups", id] { return backup::find_backup(backups, id); };
  std::optional<backup::BackupResult<backup::Backup>> found;
  try {
    found.emplace(co_await async::run_blocking(std::move(work)));
  } catch (const std::exception& e) {
    reject(make_error(ErrorKind::internal, ErrorComponent::restore, "plan restore").set_technical(e));
  }
  if (!*found) reject(record_error(state, shared::backup_user_error(found->error())));
  backup::Backup b = std::move(*found).value();

  json::Value warnings = json::Value::array();
  // Copied out inside its own block, so the open-server lock is released before the supervisor
  // lock is taken further down.
  std::optional<std::string> current;
  {
    auto open = state.lock_open_server();
    if (*open) current = (*open)->minecraft_version;
  }
  // Warns only when both versions are known and differ: a 1.20.4 backup over a 1.21 server gives a
  // warning, while a version missing on either side gives none.
  if (b.minecraftVersion && current && *b.minecraftVersion != *current) {
    warnings.push_back(shared::version_change_warning(*b.minecraftVersion, *current));
  }
  if (b.consistency == backup::Consistency::Live) warnings.push_back(std::string(shared::LIVE_BACKUP_WARNING));
  // Stays false when the server has no supervisor.
  bool running = false;
  {
    auto sup = state.lock_supervisor();
    if (*sup) running = supervisor::is_active((*sup)->current_state());
  }

  json::Value plan = json::Value::object();
  // Moves the backup away, so the checks that read its version and consistency have to come before
  // this.
  plan["backup"] = shared::backup_view_json(std::move(b));
  plan["serverRunning"] = running;
  plan["warnings"] = std::move(warnings);
  call.reply.resolve(std::move(plan));
}

async::Task<void> restore_backup(Call& call) {
  const std::string id = read_id(call);
  AppState& state = call.app->state();
  // Captured while in the runtime's task; the job uses it from a pool thread for the thread count,
  // server control and later deletions.
  async::Runtime* runtime = async::Runtime::current();
  if (!runtime) throw std::logic_error("restore_backup called outside a runtime task");

  // Marked under the attach gate, so a start (which checks the mark under the gate) cannot
  // slip in between; the mark stays until this command ends.
  std::optional<RestoreMark> mark;
  // The error is only a starting value; the read under the gate replaces it.
  Result<shared::BackupTarget> read = no_server_error();
  {
    auto acquire = state.attach_gate().acquire();
    // The gate is held for this block only. Reading the target and setting the mark happen as one
    // step under it, and it is free again before the possibly long wait for the server to stop.
    AttachGate::Hold gate = co_await std::move(acquire);
    read = shared::read_backup_target(state);
    if (read) {
      // The mark is tied to the server folder. No mark back means a restore of that folder is
      // already under way, and this one is refused before it has stopped the server.
      auto begun = state.begin_restore(read.value().server_folder);
      if (begun) mark.emplace(std::move(*begun));
      if (!mark)
        reject(record_error(state, shared::restore_under_way_error(ErrorComponent::restore, "restore backup")));
    }
  }
  if (!read) reject(read.error());
  shared::BackupTarget target = std::move(read).value();

  // Comes before the folder lock and the job, so a server that fails to stop ends the command with
  // no file changed. The mark is then released as the coroutine's locals are destroyed.
  if (target.supervisor && supervisor::is_active(target.supervisor->current_state())) {
    log::info(kBackupsLogTarget, "stopping the server before restoring");
    emit_restore_step(*call.app, shared::STOPPING_THE_SERVER_LABEL);
    auto stopping = supervisor::stop_and_wait(target.supervisor);
    auto stopped = co_await std::move(stopping);
    if (!stopped) {
      reject(record_error(state, shared::restore_not_started_error(
                                     shared::supervisor_user_error(stopped.error(), target.supervisor->spec().java))));
    }
  }

  log::info(kBackupsLogTarget, "restore requested", {{"backup", id}});
  // Held until the job has ended and the old items it replaced are deleted.
  std::optional<backup::FolderLock> locked = co_await shared::lock_folder(state, target.server_folder);
  // The lock travels behind a shared pointer, so the job can be copied without copying the lock,
  // and its const body can still move the lock out.
  auto job = [app = call.app, runtime, target, id,
              taken = std::make_shared<std::optional<backup::FolderLock>>(std::move(locked))]() -> JobResult {
    // Takes over the lock passed in. A refusal ends the job before the backup is even looked up.
    auto holding = shared::hold_server_folder(*app, std::move(**taken), target.server_folder,
                                              backup::HoldFor::backup_or_restore);
    if (!holding) return JobFailure(std::move(holding).error());
    // Shared because both this job and the deletions it posts need the lock; it is released when
    // the last of them lets go.
    auto held = std::make_shared<backup::FolderLock>(std::move(holding.value().lock));
    const auto backups = target.server_folder / "backups";
    auto found = backup::find_backup(backups, id);
    if (!found) return JobFailure(found.error());
    // The engine is told the server's real state: one started meanwhile stops the restore.
    backup::NoServerControl no_server;
    std::optional<shared::WorldSyncControl> watched;
    if (target.supervisor) watched.emplace(target.supervisor, *runtime);
    // Binds to whichever control applies. Both objects are declared earlier in the job, so they
    // outlive the reference, and the cast gives the two branches a common type.
    backup::ConsistencyControl& control = watched ? static_cast<backup::ConsistencyControl&>(*watched) : no_server;
    backup::RestoreOptions options;
    options.threads = shared::blocking_pool_threads(*runtime);
    // Deletes replaced items in a separate pool task, so the job can return without waiting for
    // it. The captured lock keeps the folder held until that deletion has run.
    options.discard_later = [runtime, held](std::function<void()> discard) {
      asio::post(runtime->blocking_pool(), [held, discard = std::move(discard)] { discard(); });
    };
    auto restored = backup::restore_from_backup(
        target.server_folder, backups, found.value(), target.source, control,
        [&app](backup::RestoreStep step, const backup::BackupProgress& p) { emit_restore_progress(*app, step, p); },
        options);
    if (!restored) return JobFailure(std::move(restored).error());
    return std::move(restored).value();
  };
  std::optional<JobResult> done;
  try {
    done.emplace(co_await async::run_blocking(std::move(job)));
  } catch (const std::exception& e) {
    reject(make_error(ErrorKind::internal, ErrorComponent::restore, "restore backup").set_technical(e));
  }
  // The variant tells which stage failed: the lookup, the hold on the folder or the engine. Each
  // has its own wording, and the last branch can read RestoreError directly because it is the only
  // alternative left.
  if (!*done) {
    const JobFailure& failure = done->error();
    if (const auto* lookup = std::get_if<backup::BackupError>(&failure)) {
      reject(record_error(state, shared::backup_user_error(*lookup)));
    } else if (const auto* refused = std::get_if<backup::FolderRefusal>(&failure)) {
      reject(record_error(state, shared::folder_refusal_error(*refused, ErrorComponent::restore, "restore backup")));
    } else {
      reject(record_error(state, shared::restore_user_error(std::get<backup::RestoreError>(failure))));
    }
    co_return;
  }
  backup::RestoreOutcome outcome = std::move(*done).value();
  // Logged before the reply is built, because the moves below empty both backup records.
  log::info(
      kBackupsLogTarget, "restore complete",
      {{"restored", outcome.restored.id}, {"snapshot", outcome.safety_snapshot.id}, {"files", outcome.files_restored}});
  json::Value result = json::Value::object();
  result["restored"] = shared::backup_view_json(std::move(outcome.restored));
  result["safetySnapshot"] = shared::backup_view_json(std::move(outcome.safety_snapshot));
  result["filesRestored"] = outcome.files_restored;
  json::Value replaced = json::Value::array();
  for (auto& name : outcome.replaced) replaced.push_back(std::move(name));
  result["replaced"] = std::move(replaced);
  // Over once answered: a start or a restore sent on the answer must not find it under way.
  mark.reset();
  call.reply.resolve(std::move(result));
}

}  // namespace varn::desktop::cmd
