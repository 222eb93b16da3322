/*
 * Carries a backup from reading the open server to the closing notice. The target is copied out of
 * the shared state under the attach gate, then the folder's lock is awaited, and the archive is
 * written and old backups pruned in one job on the blocking pool. That job hands back an outcome,
 * which the task turns into log lines, notices and the result. Notification settings are read
 * after the job, so a change made while it runs counts.
 */
#include "shared/backups/runner.hpp"

#include <asio/post.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/wording.hpp"
#include "dispatch/commands.hpp"
#include "notify/notice.hpp"
#include "shared/backups/held_folder.hpp"
#include "shared/backups/views.hpp"
#include "shared/backups/wording.hpp"
#include "shared/backups/worldsync.hpp"
#include "varn/backup/folder.hpp"
#include "varn/log/log.hpp"
#include "varn/settings/server_list.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop::shared {

namespace {

// What the blocking job brings back to the task. `refused` has to be looked at first: while it is
// set, `result` holds only the placeholder it was created with.
struct JobOutcome {
  std::optional<backup::FolderRefusal> refused;  // the folder was not held: nothing was done
  backup::BackupResult<backup::Backup> result;
  backup::BackupReport report;
  bool server_running_after = false;  // asked only when world saving could not be switched back on
};

}  // namespace

// Copies what a backup needs, so that no state lock is held while it runs. The settings lock and
// then the supervisor lock are taken inside the open server's lock; code nesting them the other
// way round could deadlock with this.
Result<BackupTarget> read_backup_target(AppState& state) {
  BackupTarget target;
  auto open = state.lock_open_server();
  if (!*open) return no_server_error();
  const OpenServer& server = **open;
  target.server_folder = server.folder;
  target.source.server_id = server.id;
  target.source.app_version = app_version_text();
  target.source.minecraft_version = server.minecraft_version;
  target.source.platform = server.platform;
  {
    auto settings = state.lock_settings();
    // A server without an entry in the list keeps the default name and retention.
    if (const settings::ServerEntry* entry = settings::find_server(*settings, server.folder)) {
      target.source.server_name = entry->name;
      target.keep = entry->backup.keep_automatic;
    }
  }
  // May be empty; the backup then runs without world saving control.
  target.supervisor = *state.lock_supervisor();
  return target;
}

zip::ParallelOptions blocking_pool_threads(async::Runtime& runtime) {
  zip::ParallelOptions threads;
  // The runtime is captured as a bare pointer, so it must outlive every use of these options. The
  // work lands on the same pool in which the backup job already occupies a thread.
  threads.post = [rt = &runtime](std::function<void()> work) { asio::post(rt->blocking_pool(), std::move(work)); };
  return threads;
}

namespace {

// The flag is a pointer to member: passing &NotificationSettings::backup_failed reads
// app.notifications.backup_failed. The settings lock is released on return, before any notice is
// raised.
bool notice_wanted(AppState& state, bool settings::NotificationSettings::*flag) {
  auto settings = state.lock_settings();
  return settings->app.notifications.*flag;
}

void raise_notice(AppHandle& app, const Notice& notice) { (void)emit_notice(app.emitter(), notice); }

}  // namespace

void emit_backup_progress(AppHandle& app, const backup::BackupProgress& progress) {
  (void)app.emitter().emit("backup:progress", backup::serialize_backup_progress(progress));
}

// The handle is taken by value, which keeps the state behind it alive across every suspension.
async::Task<Result<backup::Backup>> perform_backup(std::shared_ptr<AppHandle> app, std::string label,
                                                   backup::BackupReason reason) {
  AppState& state = app->state();
  async::Runtime* runtime = async::Runtime::current();
  if (!runtime) throw std::logic_error("perform_backup called outside a runtime task");

  // Read under the attach gate: the server cannot be replaced half-way through the reading,
  // and a restore is either marked already or starts after this backup was counted.
  Result<BackupTarget> read = no_server_error();
  {
    auto acquire = state.attach_gate().acquire();
    AttachGate::Hold gate = co_await std::move(acquire);
    read = read_backup_target(state);
    if (read && state.restore_in_progress(read.value().server_folder))
      co_return record_error(state, restore_under_way_error(ErrorComponent::backup, "create backup"));
  }
  if (!read) co_return std::move(read).error();
  BackupTarget target = std::move(read).value();

  // Awaited only after the gate is released: another backup may keep this lock for long, and
  // holding the gate meanwhile would stall everyone who needs it.
  std::optional<backup::FolderLock> locked = co_await lock_folder(state, target.server_folder);
  // The job's captures are const, and a lock captured directly could not be moved out of them;
  // behind a shared pointer it can.
  auto taken = std::make_shared<std::optional<backup::FolderLock>>(std::move(locked));
  auto job = [app, runtime, target, label = std::move(label), reason, taken,
              save_wait = state.outside().world_save_timeout]() -> JobOutcome {
    JobOutcome out{std::nullopt, backup::BackupError::not_found(""), {}};
    // Stays in scope until the job returns, so both the archive and the pruning run while the
    // folder is held.
    auto held = hold_server_folder(*app, std::move(**taken), target.server_folder, backup::HoldFor::backup_or_restore);
    if (!held) {
      out.refused = std::move(held).error();
      return out;
    }
    backup::NoServerControl no_server;
    // Declared here, like no_server, because the request keeps only a raw pointer to whichever of
    // the two is used.
    std::optional<WorldSyncControl> world_sync;
    if (target.supervisor) world_sync.emplace(target.supervisor, *runtime, world_sync_times(save_wait));
    backup::BackupRequest request;
    request.server_folder = target.server_folder;
    request.backups_folder = target.server_folder / "backups";
    request.label = label;
    request.reason = reason;
    request.source = target.source;
    // The cast gives both branches a common type; pointers to the two unrelated control classes
    // would not compile together.
    request.control = world_sync ? static_cast<backup::ConsistencyControl*>(&*world_sync) : &no_server;
    request.threads = blocking_pool_threads(*runtime);
    // The report is filled through its own argument, apart from the result, so that it can be read
    // after a failed backup too.
    out.result = backup::create_backup_archive(
        request, [&app](const backup::BackupProgress& p) { emit_backup_progress(*app, p); }, out.report);
    if (out.report.resume_error && world_sync) out.server_running_after = world_sync->is_running();
    if (out.result) {
      // Retention runs only here, after every good run, under the same folder lock; it never
      // takes the backup just made, and a date past that backup's ranks as oldest.
      const backup::Backup& made = out.result.value();
      backup::PruneRun run{made.archive_path, made.createdMs};
      // A failed pruning is only logged: the backup just made still counts as a success.
      if (auto pruned = backup::prune_backups(request.backups_folder, target.keep, run); !pruned) {
        log::warn(kBackupsLogTarget, "could not apply backup retention",
                  {{"error", backup::fmt_backup_error(pruned.error())}});
      }
    }
    return out;
  };

  std::optional<JobOutcome> done;
  try {
    done.emplace(co_await async::run_blocking(std::move(job)));
  } catch (const std::exception& e) {
    // An exception in the job surfaces at the await above. Returning here means that `done` is set
    // in everything that follows.
    co_return make_error(ErrorKind::internal, ErrorComponent::backup, "create backup").set_technical(e);
  }

  if (done->refused) {
    VarnError error = folder_refusal_error(*done->refused, ErrorComponent::backup, "create backup");
    // Another window's work ends by itself; a lock that cannot be taken fails every backup until mended.
    if (!std::holds_alternative<backup::HeldElsewhere>(*done->refused) &&
        notice_wanted(state, &settings::NotificationSettings::backup_failed))
      raise_notice(*app, backup_failed_notice(error));
    // Recorded last because the error is moved away here, while the notice above still needs it.
    co_return record_error(state, std::move(error));
  }
  // Checked before the result and regardless of the notification settings: a backup can succeed
  // and still leave saving off.
  if (done->report.resume_error && done->server_running_after) {
    // The server may be left with saving off: the world would stop being written to disk. A
    // server that has stopped meanwhile starts with saving on.
    raise_notice(*app, world_saving_off_notice(*done->report.resume_error));
  }
  // Files left out do not fail the backup. These counts are logged before the result is looked at,
  // so a failed run reports them as well.
  if (done->report.skipped_files > 0) {
    log::warn(kBackupsLogTarget, "backup left out files it could not read", {{"skipped", done->report.skipped_files}});
  }
  if (done->report.skipped_links > 0) {
    log::info(kBackupsLogTarget, "backup left out links", {{"links", done->report.skipped_links}});
  }

  if (!done->result) {
    VarnError error = backup_user_error(done->result.error());
    if (notice_wanted(state, &settings::NotificationSettings::backup_failed))
      raise_notice(*app, backup_failed_notice(error));
    co_return record_error(state, std::move(error));
  }
  backup::Backup made = std::move(done->result).value();
  // Pruning was already done inside the job, so this notice comes after it.
  if (notice_wanted(state, &settings::NotificationSettings::backup_finished))
    raise_notice(*app, backup_finished_notice(made));
  co_return made;
}

}  // namespace varn::desktop::shared
