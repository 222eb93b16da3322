// The 69 front-end commands and the table that routes each name to its body.
//
// A command group plugs in with one file, backend/cmd/<group>/register.cpp, defining
//
//   namespace varn::desktop::cmd {
//   void register_<group>_commands(CommandTable& table) {
//     table.install("open_server", &open_server);   // Task<void> open_server(Call& call)
//   }
//   }
//
// The build finds every such file and calls each registration when the table is built.
// A name without a body rejects with an internal VarnError saying it is not built yet.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "dispatch/call.hpp"
#include "dispatch/reject.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop {

inline constexpr std::size_t kCommandCount = 69;

// The names, grouped by length (shortest first).
extern const std::array<std::string_view, kCommandCount> kCommandNames;

// The command's position in kCommandNames: an exact, case-sensitive match over the whole
// name. Allocates nothing and takes no lock.
std::optional<std::size_t> command_index(std::string_view name) noexcept;

// A command body: decodes its own arguments from `call.args` and settles `call.reply`.
// It may throw ArgumentError (a plain-text rejection), Rejection (a VarnError, through
// reject and or_reject of dispatch/reject.hpp) or any other exception (an internal
// VarnError); the dispatcher's task turns each into the answer.
using CommandBody = async::Task<void> (*)(Call& call);

class CommandTable {
 public:
  CommandTable();  // every name with the not-built-yet body
  // Installs the body for a name; throws std::logic_error for a name that is not a command.
  void install(std::string_view name, CommandBody body);
  CommandBody find(std::string_view name) const noexcept;
  bool built(std::string_view name) const noexcept;

 private:
  std::array<CommandBody, kCommandCount> bodies_;
};

// A table with every command group's registration applied.
CommandTable build_command_table();
// Calls the register_<group>_commands of every group folder (generated at build time).
void register_command_groups(CommandTable& table);

// Starts the command's body as a detached task on `runtime` and gives true, or gives false
// for a name that matches no command; the call is then released unanswered and the caller
// rejects it with command_not_found_text.
bool dispatch_command(const CommandTable& table, Call call, async::Runtime& runtime);

// "Command {name} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace varn::desktop
