/*
 * Previews, names and writes the diagnostic report. Preview and export gather the same facts and
 * build the bundle with the same size formatter, so they describe a report alike, though each
 * gathers its facts afresh. Export first checks the destination against the save dialog's answers,
 * then runs two pool jobs in turn, one to gather the facts and one to write the archive.
 */
#include "cmd/diagnostics/commands.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <string>

#include "cmd/diagnostics/snapshot.hpp"
#include "cmd/diagnostics/wording.hpp"
#include "core/log_targets.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/commands.hpp"
#include "dispatch/reject.hpp"
#include "varn/async/runtime.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/paths.hpp"

namespace varn::desktop::cmd {

namespace fs = std::filesystem;

namespace {

// The blocking job did not come back with an answer of its own.
VarnError job_failure(std::string technical) {
  return make_error(ErrorKind::internal, ErrorComponent::diagnostics, kExportOperation)
      .set_message(default_title(ErrorKind::internal), "")
      .set_technical_text(technical);
}

}  // namespace

std::string diagnostics_filename_at(const platform::Clock& clock) {
  std::string stamp;
  // Drops the dashes, colons and Z and turns the T into a dash: "2026-12-31T23:59:59Z" becomes
  // "20261231-235959". This also leaves no colon, which Windows does not allow in file names.
  for (char c : format_utc_timestamp(clock)) {
    if (c == '-' || c == ':' || c == 'Z') continue;
    stamp.push_back(c == 'T' ? '-' : c);
  }
  return "VARN-report-" + stamp + ".zip";
}

varn::Result<fs::path, diagnostics::ReportError> run_export_job(diagnostics::ReportSummary summary,
                                                                fs::path destination) {
  auto bundle = diagnostics::build_report(summary, format_byte_size);
  return diagnostics::write_report_zip(bundle, destination);
}

async::Task<void> preview_diagnostics(Call& call) {
  // Java discovery and the file reads block: they run on the blocking pool.
  auto work = [app = call.app] {
    auto summary = collect_diagnostics_snapshot(app->state());
    return diagnostics::preview_to_json(diagnostics::preview_of(diagnostics::build_report(summary, format_byte_size)));
  };
  // No catch here: an exception from the job leaves this command as it is, unlike in the export.
  call.reply.resolve(co_await async::run_blocking(std::move(work)));
}

async::Task<void> export_diagnostics(Call& call) {
  AppState& state = call.app->state();
  const std::string destination = Args(call).required_path("destination", [&] {
    return record_error(state, path_too_long_error(ErrorComponent::diagnostics, kExportOperation));
  });
  // The page alone can never name where the report goes: only this run's save dialog can.
  if (!state.dialog_choices().answered(DialogKind::save, destination))
    reject(record_error(state, unchosen_destination_error()));

  std::optional<varn::Result<fs::path, diagnostics::ReportError>> written;
  try {
    auto gather = [app = call.app] { return collect_diagnostics_snapshot(app->state()); };
    diagnostics::ReportSummary summary = co_await async::run_blocking(std::move(gather));
    // The summary is moved into the second job, which owns both inputs and refers to nothing in
    // this coroutine.
    auto job = [summary = std::move(summary), to = fs::path(destination)]() mutable {
      return run_export_job(std::move(summary), std::move(to));
    };
    written.emplace(co_await async::run_blocking(std::move(job)));
  } catch (const asio::system_error& e) {
    // An aborted operation means the job was cancelled, which is reported apart from a real
    // failure. This handler must stay ahead of the std::exception one, which would otherwise catch
    // the same error.
    if (e.code() == asio::error::operation_aborted) {
      reject(job_failure("the export job was cancelled before it finished"));
    }
    reject(job_failure("the export job failed: " + error_chain_text(e)));
  } catch (const std::exception& e) {
    reject(job_failure("the export job failed: " + error_chain_text(e)));
  }
  // The report writer's own error is recorded among the state's errors; the job failures above are
  // rejected without that.
  if (!*written) reject(record_error(state, export_report_user_error(written->error())));
  const std::string shown = platform::path_display(written->value());
  log::info(kSupportLogTarget, "exported a diagnostic report", {{"path", shown}});
  call.reply.resolve(shown);
}

async::Task<void> diagnostics_filename(Call& call) {
  call.reply.resolve(diagnostics_filename_at(platform::system_clock()));
  co_return;
}

}  // namespace varn::desktop::cmd
