// The diagnostic report commands: look at what a report would hold, suggest its file name,
// and write it where the user chose in the save dialog.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "core/result.hpp"
#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"
#include "varn/diagnostics/report.hpp"
#include "varn/diagnostics/report_zip.hpp"
#include "varn/platform/clock.hpp"

namespace varn::desktop::cmd {

// "VARN-report-20261231-235959.zip": the UTC time of `clock`, to the second.
std::string diagnostics_filename_at(const platform::Clock& clock);

// The export's job on the blocking pool: the bundle, then the archive at `destination`.
varn::Result<std::filesystem::path, diagnostics::ReportError> run_export_job(diagnostics::ReportSummary summary,
                                                                             std::filesystem::path destination);

async::Task<void> preview_diagnostics(Call& call);
async::Task<void> export_diagnostics(Call& call);
async::Task<void> diagnostics_filename(Call& call);

}  // namespace varn::desktop::cmd
