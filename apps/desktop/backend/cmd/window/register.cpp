// The window's own command.
#include "cmd/window/close_guard.hpp"
#include "dispatch/commands.hpp"

namespace varn::desktop::cmd {

void register_window_commands(CommandTable& table) { table.install("close_after_stopping", &close_after_stopping); }

}  // namespace varn::desktop::cmd
