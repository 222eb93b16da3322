// The facts a diagnostic report describes, gathered afresh each time one is previewed or
// exported: the build, the machine, the open server, the Java runtimes, the recent errors and
// the application settings, with the log folder and the server folder the report reads.
#pragma once

#include <string>
#include <string_view>

#include "core/handle.hpp"
#include "varn/diagnostics/report.hpp"
#include "varn/java/install.hpp"
#include "varn/platform/clock.hpp"
#include "varn/settings/records.hpp"

namespace varn::desktop::cmd {

// Reads only and never fails: a fact that cannot be learned takes its fallback. Blocks on
// the disk (eula.txt, server.properties, the folder's identification) and on probing every
// Java runtime, so it belongs on the blocking pool. Takes the state's locks one at a time.
diagnostics::ReportSummary collect_diagnostics_snapshot(AppState& state,
                                                        const platform::Clock& clock = platform::system_clock());

// "Java 21.0.5 (Eclipse Adoptium, JDK)", "Java 1.8.0_402 (unknown vendor, JRE, 32-bit)".
std::string describe_java_runtime(const java::JavaInstallation& runtime);

// The settings as the report shows them: the application settings only, in the file's own
// keys; none when they cannot be written as JSON (a servers folder that is not Unicode).
std::optional<json::Value> report_settings_value(const settings::AppSettings& app);

}  // namespace varn::desktop::cmd
