// The diagnostics group's words for the user: the report's export failures and refusals.
#pragma once

#include "core/error.hpp"
#include "varn/diagnostics/report_zip.hpp"

namespace varn::desktop::cmd {

// The operation the export's errors name.
inline constexpr const char* kExportOperation = "export diagnostics";

VarnError export_report_user_error(const diagnostics::ReportError& error);

// A destination that no save dialog of this run answered.
VarnError unchosen_destination_error();

}  // namespace varn::desktop::cmd
