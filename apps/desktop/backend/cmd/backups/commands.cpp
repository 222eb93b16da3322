/*
 * Answers the backup commands for the open server. Disk work is packed into a job that owns copies
 * of its inputs and runs on the blocking pool, while the command's task waits and then turns the
 * outcome into a reply. For the jobs that list, verify, find or delete backups, a returned backup
 * error is recorded before it is rejected, and an exception out of the job becomes an internal
 * error that is not recorded.
 */
#include "cmd/backups/commands.hpp"

#include <array>
#include <optional>
#include <vector>

#include "core/opener.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/reject.hpp"
#include "shared/backups/runner.hpp"
#include "shared/backups/views.hpp"
#include "shared/backups/wording.hpp"
#include "varn/backup/check.hpp"
#include "varn/backup/folder.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/paths.hpp"
#include "varn/platform/unicode.hpp"

namespace varn::desktop::cmd {

namespace fs = std::filesystem;

namespace {

std::string read_id(const Call& call) {
  return Args(call).required("id", [](const json::Value& v) { return json::read_string(v); });
}

[[noreturn]] void reject_recorded(Call& call, const backup::BackupError& error) {
  reject(record_error(call.app->state(), shared::backup_user_error(error)));
}

// The job's own failure (it threw): not a backup error, and not recorded.
[[noreturn]] void reject_job_failure(std::string_view operation, const std::exception& e) {
  reject(make_error(ErrorKind::internal, ErrorComponent::backup, operation).set_technical(e));
}

}  // namespace

async::Task<void> list_backups(Call& call) {
  auto folder = or_reject(call.app->state().require_open_server_dir());
  auto work = [backups = folder / "backups"] { return backup::scan_backups(backups); };
  // Empty until the job returns. Keeping it outside the try block lets the catch cover the job
  // alone, so the rejection of a returned error below is not mistaken for a job failure.
  std::optional<backup::BackupResult<std::vector<backup::Backup>>> scanned;
  try {
    scanned.emplace(co_await async::run_blocking(std::move(work)));
  } catch (const std::exception& e) {
    reject_job_failure("list backups", e);
  }
  if (!*scanned) reject_recorded(call, scanned->error());
  json::Value out = json::Value::array();
  for (backup::Backup& b : scanned->value()) out.push_back(shared::backup_view_json(std::move(b)));
  call.reply.resolve(std::move(out));
}

async::Task<void> create_backup(Call& call) {
  std::string label(platform::trim_white_space(
      Args(call).required("label", [](const json::Value& v) { return json::read_string(v); })));
  // A label of only white space, such as "   ", trims to empty and takes the default too.
  if (label.empty()) label = shared::kManualBackupLabel;
  // The Manual reason matters later: delete_backup refuses to delete a backup marked this way
  // unless the caller confirms.
  auto running = shared::perform_backup(call.app, std::move(label), backup::BackupReason::Manual);
  backup::Backup made = or_reject(co_await std::move(running));
  call.reply.resolve(shared::backup_view_json(std::move(made)));
}

async::Task<void> verify_backup(Call& call) {
  const std::string id = read_id(call);
  auto folder = or_reject(call.app->state().require_open_server_dir());
  // Looked up here, inside the runtime's task, because the job itself runs on a pool thread; the
  // job needs it to learn how many threads verification may use.
  async::Runtime* runtime = async::Runtime::current();
  auto work = [backups = folder / "backups", id, runtime]() -> backup::BackupResult<void> {
    auto found = backup::find_backup(backups, id);
    // An unknown id and a damaged archive leave by the same error path, so the caller handles both
    // as a recorded backup error.
    if (!found) return found.error();
    return backup::verify_backup_archive(found.value(), shared::blocking_pool_threads(*runtime));
  };
  std::optional<backup::BackupResult<void>> verified;
  try {
    verified.emplace(co_await async::run_blocking(std::move(work)));
  } catch (const std::exception& e) {
    reject_job_failure("verify backup", e);
  }
  if (!*verified) reject_recorded(call, verified->error());
  call.reply.resolve(nullptr);
}

async::Task<void> delete_backup(Call& call) {
  Args args(call);
  const std::string id = args.required("id", [](const json::Value& v) { return json::read_string(v); });
  const bool confirmed = args.required("confirmed", json::read_bool);
  AppState& state = call.app->state();
  auto folder = or_reject(state.require_open_server_dir());
  enum class Outcome { deleted, needs_confirmation };
  // Carries the label out of the job beside the result, because the backup found there is gone
  // once the job returns and the confirmation message needs its label.
  struct Deletion {
    backup::BackupResult<Outcome> result;
    std::string label;
  };
  auto work = [backups = folder / "backups", id, confirmed]() -> Deletion {
    auto found = backup::find_backup(backups, id);
    if (!found) return {found.error(), {}};
    const backup::Backup& b = found.value();
    // Checked after the lookup, since the reason is known only from the backup found, and before
    // anything is deleted. With confirmed false, a manual backup stays in place and yields
    // needs_confirmation, while a backup with another reason is deleted.
    if (b.reason == backup::BackupReason::Manual && !confirmed) return {Outcome::needs_confirmation, b.label};
    log::info(kBackupsLogTarget, "deleting a backup", {{"backup", b.id}, {"label", b.label}});
    if (auto deleted = backup::delete_backup_files(b); !deleted) return {deleted.error(), b.label};
    return {Outcome::deleted, b.label};
  };
  std::optional<Deletion> done;
  try {
    done.emplace(co_await async::run_blocking(std::move(work)));
  } catch (const std::exception& e) {
    reject_job_failure("delete backup", e);
  }
  if (!done->result) reject_recorded(call, done->result.error());
  // Needing confirmation is a successful job outcome, not a backup error, so it gets its own
  // message here.
  if (done->result.value() == Outcome::needs_confirmation) {
    reject(record_error(state, shared::manual_backup_delete_error(done->label)));
  }
  call.reply.resolve(nullptr);
}

async::Task<void> backup_archive_path(Call& call) {
  const std::string id = read_id(call);
  auto folder = or_reject(call.app->state().require_open_server_dir());
  auto work = [backups = folder / "backups", id] { return backup::find_backup(backups, id); };
  std::optional<backup::BackupResult<backup::Backup>> found;
  try {
    found.emplace(co_await async::run_blocking(std::move(work)));
  } catch (const std::exception& e) {
    reject_job_failure("find backup", e);
  }
  if (!*found) reject_recorded(call, found->error());
  call.reply.resolve(platform::path_display(found->value().archive_path));
}

async::Task<void> backups_location(Call& call) {
  auto folder = or_reject(call.app->state().require_open_server_dir());
  // Only joins the path and does not touch the disk, so no pool job is needed.
  call.reply.resolve(platform::path_display(folder / "backups"));
  // With nothing to await, this statement is what makes the function a coroutine.
  co_return;
}

async::Task<void> reveal_in_explorer(Call& call) {
  const std::string path = Args(call).required_path(
      "path", [] { return path_too_long_error(ErrorComponent::app, "open folder"); });
  AppState& state = call.app->state();
  std::vector<fs::path> allowed;
  // Having no open server is not an error here: the list starts empty, and a folder the user chose
  // can still be added by the job.
  if (auto folder = state.require_open_server_dir()) {
    allowed.push_back(folder.value());
    allowed.push_back(folder.value() / "backups");
  }
  // A folder the user picked in this run's folder dialog (a server not imported yet, say), or
  // the one an open just refused, which its error offers to show.
  const bool chosen = state.dialog_choices().answered(DialogKind::open, path) || state.is_refused_folder(path);
  auto work = [path = fs::path(path), allowed, chosen, program = state.file_manager_program()]() mutable {
    // Resolving the path reads the disk, so it waits for the job. The resolved form is what joins
    // the allowed list; if it cannot be resolved, nothing is added and the check below runs
    // against the server's folders alone.
    if (chosen) {
      if (auto resolved = platform::canonical_path(path)) allowed.push_back(*resolved);
    }
    return reveal_in_allowed_folder(path, allowed, program);
  };
  // Two layers: the outer optional is empty until the job returns, and the inner one is empty when
  // the folder was shown. That is why the error is reached with two dereferences below.
  std::optional<std::optional<VarnError>> failure;
  try {
    failure.emplace(co_await async::run_blocking(std::move(work)));
  } catch (const std::exception& e) {
    reject(make_error(ErrorKind::internal, ErrorComponent::app, "open folder").set_technical(e));
  }
  if (*failure) reject(**failure);
  call.reply.resolve(nullptr);
}

}  // namespace varn::desktop::cmd
