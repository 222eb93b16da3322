#include "shared/backups/runner.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/wording.hpp"
#include "dispatch/commands.hpp"
#include "notify/notice.hpp"
#include "shared/backups/views.hpp"
#include "shared/backups/wording.hpp"
#include "shared/backups/worldsync.hpp"
#include "varn/async/waker.hpp"
#include "varn/backup/folder.hpp"
#include "varn/backup/restore.hpp"
#include "varn/log/log.hpp"
#include "varn/settings/server_list.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop::shared {

namespace {

struct JobOutcome {
  std::optional<FolderRefusal> refused;  // the folder was not held: nothing was done
  backup::BackupResult<backup::Backup> result;
  backup::BackupReport report;
  bool server_running_after = false;  // asked only when world saving could not be switched back on
};

}  // namespace

async::Task<std::optional<backup::FolderLock>> lock_folder(AppState& state, const std::filesystem::path& folder) {
  auto executor = co_await asio::this_coro::executor;
  backup::OperationLocks& locks = state.folder_operations();
  for (;;) {
    auto wake = std::make_shared<async::Waker>(executor);
    if (auto held = locks.try_lock_or_wake(folder, [wake] { wake->notify(); })) co_return std::move(held);
    co_await wake->wait();
    locks.stop_waiting();
  }
}

VarnError folder_refusal_error(const FolderRefusal& refusal, ErrorComponent component, std::string_view operation) {
  if (std::holds_alternative<HeldElsewhere>(refusal)) return working_elsewhere_error(component, operation);
  VarnError out = backup_user_error(std::get<backup::BackupError>(refusal));
  out.component = component;
  out.operation = std::string(operation);
  return out;
}

std::optional<FolderRefusal> hold_folder_across_processes(backup::FolderLock& lock,
                                                          const std::filesystem::path& server_folder) {
  auto held = lock.hold_across_processes(server_folder / "backups");
  if (!held) {
    log::warn(kBackupsLogTarget, "could not lock the backups folder",
              {{"error", backup::fmt_backup_error(held.error())}});
    return FolderRefusal(std::move(held).error());
  }
  if (!held.value()) {
    log::info(kBackupsLogTarget, "another program is backing up or restoring this server");
    return FolderRefusal(HeldElsewhere{});
  }
  return std::nullopt;
}

std::optional<FolderRefusal> hold_folder_for_operation(AppHandle& app, backup::FolderLock& lock,
                                                       const std::filesystem::path& server_folder,
                                                       UnsettledNotice unsettled) {
  if (auto refused = hold_folder_across_processes(lock, server_folder)) return refused;
  for (const backup::InterruptedRestore& restore :
       backup::recover_interrupted_restores(server_folder, server_folder / "backups")) {
    if (restore.settled == backup::SwapSettled::unsettled && unsettled == UnsettledNotice::leave_to_refusal) continue;
    (void)emit_notice(app.emitter(), interrupted_restore_notice(restore));
  }
  return std::nullopt;
}

async::Task<std::optional<VarnError>> start_refusal_on_disk(AppState& state, std::filesystem::path folder) {
  auto look = [&state, folder]() -> std::optional<VarnError> {
    auto standing = backup::standing_restore(folder, folder / "backups");
    if (!standing) return std::nullopt;
    // Its record also stands while another window is in the middle of its swap.
    if (auto held = state.folder_operations().try_lock(folder)) {
      if (auto refused = hold_folder_across_processes(*held, folder);
          refused && std::holds_alternative<HeldElsewhere>(*refused)) {
        return working_elsewhere_error(ErrorComponent::supervisor, "start server");
      }
    }
    return start_on_part_way_folder_error(*standing);
  };
  co_return co_await async::run_blocking(std::move(look));
}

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
    if (const settings::ServerEntry* entry = settings::find_server(*settings, server.folder)) {
      target.source.server_name = entry->name;
      target.keep = entry->backup.keep_automatic;
    }
  }
  target.supervisor = *state.lock_supervisor();
  return target;
}

zip::ParallelOptions blocking_pool_threads(async::Runtime& runtime) {
  zip::ParallelOptions threads;
  threads.post = [rt = &runtime](std::function<void()> work) { asio::post(rt->blocking_pool(), std::move(work)); };
  return threads;
}

namespace {

bool notice_wanted(AppState& state, bool settings::NotificationSettings::*flag) {
  auto settings = state.lock_settings();
  return settings->app.notifications.*flag;
}

void raise_notice(AppHandle& app, const Notice& notice) { (void)emit_notice(app.emitter(), notice); }

}  // namespace

void emit_backup_progress(AppHandle& app, const backup::BackupProgress& progress) {
  (void)app.emitter().emit("backup:progress", backup::serialize_backup_progress(progress));
}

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

  std::optional<backup::FolderLock> taken = co_await lock_folder(state, target.server_folder);
  auto held = std::make_shared<std::optional<backup::FolderLock>>(std::move(taken));
  auto job = [app, runtime, target, label = std::move(label), reason, held,
              save_wait = state.outside().world_save_timeout]() -> JobOutcome {
    backup::FolderLock lock = std::move(**held);
    JobOutcome out{std::nullopt, backup::BackupError::not_found(""), {}};
    if ((out.refused = hold_folder_for_operation(*app, lock, target.server_folder))) return out;
    backup::NoServerControl no_server;
    std::optional<WorldSyncControl> world_sync;
    if (target.supervisor) world_sync.emplace(target.supervisor, *runtime, world_sync_times(save_wait));
    backup::BackupRequest request;
    request.server_folder = target.server_folder;
    request.backups_folder = target.server_folder / "backups";
    request.label = label;
    request.reason = reason;
    request.source = target.source;
    request.control = world_sync ? static_cast<backup::ConsistencyControl*>(&*world_sync) : &no_server;
    request.threads = blocking_pool_threads(*runtime);
    out.result = backup::create_backup_archive(
        request, [&app](const backup::BackupProgress& p) { emit_backup_progress(*app, p); }, out.report);
    if (out.report.resume_error && world_sync) out.server_running_after = world_sync->is_running();
    if (out.result) {
      // Retention runs only here, after every good run, under the same folder lock; it never
      // takes the backup just made, and a date past that backup's ranks as oldest.
      const backup::Backup& made = out.result.value();
      backup::PruneRun run{made.archive_path, made.createdMs};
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
    co_return make_error(ErrorKind::internal, ErrorComponent::backup, "create backup").set_technical(e);
  }

  if (done->refused) {
    VarnError error = folder_refusal_error(*done->refused, ErrorComponent::backup, "create backup");
    // Another window's work ends by itself; a lock that cannot be taken fails every backup until mended.
    if (!std::holds_alternative<HeldElsewhere>(*done->refused) &&
        notice_wanted(state, &settings::NotificationSettings::backup_failed))
      raise_notice(*app, backup_failed_notice(error));
    co_return record_error(state, std::move(error));
  }
  if (done->report.resume_error && done->server_running_after) {
    // The server may be left with saving off: the world would stop being written to disk. A
    // server that has stopped meanwhile starts with saving on.
    raise_notice(*app, world_saving_off_notice(*done->report.resume_error));
  }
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
  if (notice_wanted(state, &settings::NotificationSettings::backup_finished))
    raise_notice(*app, backup_finished_notice(made));
  co_return made;
}

}  // namespace varn::desktop::shared
