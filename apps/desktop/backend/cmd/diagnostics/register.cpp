// The diagnostic report commands.
#include "cmd/diagnostics/commands.hpp"
#include "dispatch/commands.hpp"

namespace varn::desktop::cmd {

// Binds the three report command names to their handlers; callers depend on the strings, not the
// function names.
void register_diagnostics_commands(CommandTable& table) {
  table.install("preview_diagnostics", &preview_diagnostics);
  table.install("export_diagnostics", &export_diagnostics);
  table.install("diagnostics_filename", &diagnostics_filename);
}

}  // namespace varn::desktop::cmd
