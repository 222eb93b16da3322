// The log targets that more than one place of the program writes to, each named once.
#pragma once

#include <string_view>

namespace varn::desktop {

// Start and close, and a command that failed unexpectedly.
inline constexpr std::string_view kDesktopLogTarget = "varn_desktop";
// The application state, the errors it records and a running server's life.
inline constexpr std::string_view kAppLogTarget = "varn_desktop::app";
// Backups, made by hand or on a schedule, and restores.
inline constexpr std::string_view kBackupsLogTarget = "varn_desktop::cmd::backups";
// Support: updates, Java runtimes, links out of the application and diagnostic reports.
inline constexpr std::string_view kSupportLogTarget = "varn_desktop::cmd::support";

}  // namespace varn::desktop
