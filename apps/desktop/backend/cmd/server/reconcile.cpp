/*
 * Settles the run records that the settings keep for servers, by checking each recorded process.
 * The first command copies the records out, checks them one by one, drops those whose process is
 * not running any more and answers a row for each. The second takes a directory and a pid, checks
 * that record afresh, terminates the process if it is still the recorded one, and drops the
 * record. Both hold the settings lock only for short lookups and edits, never while a check is
 * awaited, and save the settings before they answer.
 */
#include "cmd/server/reconcile.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/server/open.hpp"
#include "cmd/server/wording.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/reject.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/paths.hpp"
#include "varn/settings/server_list.hpp"
#include "varn/supervisor/process_check.hpp"

namespace fs = std::filesystem;

namespace varn::desktop::cmd {

namespace {

using supervisor::ProcessCheck;

// The check on the blocking pool; a failed worker is the "reconcile" error, never recorded.
async::Task<Result<ProcessCheck>> check_step(settings::RunRecord record) {
  try {
    auto work = [record] { return supervisor::check_recorded_process(record); };
    co_return co_await async::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return make_error(ErrorKind::internal, ErrorComponent::supervisor, "reconcile")
        .set_technical_text(error_chain_text(e));
  }
}

// Only the record that was checked goes: one written since belongs to a newer run.
void remove_run_record(AppState& state, const fs::path& directory, const settings::RunRecord& checked) {
  auto s = state.lock_settings();
  settings::clear_run_record(*s, directory, checked);
}

// The words the front-end receives as a row's outcome. Whatever is neither StillRunning nor
// PidReused falls through to "processGone", so a new alternative in ProcessCheck needs its own
// line here.
std::string_view outcome_name(const ProcessCheck& check) {
  if (std::holds_alternative<supervisor::StillRunning>(check)) return "stillRunning";
  if (std::holds_alternative<supervisor::PidReused>(check)) return "pidReused";
  return "processGone";
}

// A copy of what one row needs, so that the loop over the checks can suspend without the settings
// lock or pointers into the settings.
struct Recorded {
  fs::path directory;
  std::string name;
  settings::RunRecord record;
};

}  // namespace

async::Task<void> reconcile_servers(Call& call) {
  AppState& state = call.app->state();
  std::vector<Recorded> recorded;
  {
    auto s = state.lock_settings();
    // Reading last_run without a test relies on the list holding only entries that have one.
    for (const auto& entry : settings::list_servers_with_last_run(*s))
      recorded.push_back({entry.directory, entry.name, *entry.last_run});
  }
  if (recorded.empty()) {
    call.reply.resolve(json::Value::array());
    co_return;
  }

  json::Value rows = json::Value::array();
  // The checks run in turn, and a worker that fails ends the whole command instead of leaving out
  // a row.
  for (const Recorded& r : recorded) {
    auto checking = check_step(r.record);
    const ProcessCheck check = or_reject(co_await std::move(checking));
    log::info(kServerLogTarget, "reconciled a server from a previous session",
              {{"directory", platform::path_display(r.directory)},
               {"pid", r.record.pid},
               {"outcome", supervisor::process_check_text(check)}});
    // A reused pid counts as not running. If pid 4120 comes back as PidReused, the record goes and
    // the row says "pidReused", stillRunning false and pid null, so it carries no id of an
    // unrelated process.
    const bool still_running = std::holds_alternative<supervisor::StillRunning>(check);
    if (!still_running) remove_run_record(state, r.directory, r.record);

    json::Value row = json::Value::object();
    row["directory"] = platform::path_display(r.directory);
    row["name"] = r.name;
    row["outcome"] = std::string(outcome_name(check));
    row["explanation"] = still_running ? still_running_explanation(r.record.pid) : std::string(kServerGoneExplanation);
    row["stillRunning"] = still_running;
    row["pid"] = still_running ? json::Value(r.record.pid) : json::Value(nullptr);
    rows.push_back(std::move(row));
  }
  // One save after the loop covers every record removed in it.
  auto saving = state.persist_settings();
  co_await std::move(saving);
  call.reply.resolve(std::move(rows));
}

async::Task<void> stop_unsupervised(Call& call) {
  Args args(call);
  AppState& state = call.app->state();
  const fs::path directory(args.required_path("directory", [&] {
    return record_error(state, path_too_long_error(ErrorComponent::supervisor, "stop unsupervised server"));
  }));
  const auto pid = args.required("pid", json::read_integer<std::uint32_t>);

  // Stays empty both when the folder has no entry and when its entry has no recorded run; the two
  // get the same error.
  std::optional<settings::RunRecord> record;
  {
    auto s = state.lock_settings();
    if (const settings::ServerEntry* entry = settings::find_server(*s, directory)) record = entry->last_run;
  }
  // Recorded after the settings lock is released: the recent errors have a lock of their own.
  if (!record) {
    reject(record_error(state, no_run_record_error()));
  }
  // The caller must name the run it means. If it sends 4120 while the record now holds 5300, the
  // command is refused, nothing is signalled and the record stays.
  if (record->pid != pid) {
    reject(record_error(state, tracked_process_ended_error()));
  }

  // Checked again here, because the process may have ended since the caller learned its pid.
  auto checking = check_step(*record);
  ProcessCheck checked = or_reject(co_await std::move(checking));
  if (auto* running = std::get_if<supervisor::StillRunning>(&checked)) {
    log::warn(kServerLogTarget, "force-stopping a server VARN lost supervision of", {{"pid", running->pid}});
    // Only through the handle the check opened: should the id have passed to another
    // process since, the signal still reaches the process that was checked, or nothing.
    if (running->process) (void)running->process->terminate();
  }
  // Reached whatever the check found: a process that is already gone, or whose pid was reused,
  // gets no signal, and the command still succeeds with its record cleared.
  remove_run_record(state, directory, *record);
  auto saving = state.persist_settings();
  co_await std::move(saving);
  call.reply.resolve(nullptr);
}

}  // namespace varn::desktop::cmd
