// The front-end commands and the table that routes each name to its body.
//
// A command is declared once, where its group installs it. A command group plugs in with one
// file, backend/cmd/<group>/register.cpp, defining
//
//   namespace varn::desktop::cmd {
//   void register_<group>_commands(CommandTable& table) {
//     table.install("open_server", &open_server);   // Task<void> open_server(Call& call)
//   }
//   }
//
// The build finds every such file and calls each registration when the table is built; the
// names those registrations install are the command names. A table made by hand (in tests)
// knows every name, and one it has no body for rejects with an internal VarnError saying it
// is not built yet.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dispatch/call.hpp"
#include "dispatch/reject.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop {

// A command body: decodes its own arguments from `call.args` and settles `call.reply`.
// It may throw ArgumentError (a plain-text rejection), Rejection (a VarnError, through
// reject and or_reject of dispatch/reject.hpp) or any other exception (an internal
// VarnError); the dispatcher's task turns each into the answer.
using CommandBody = async::Task<void> (*)(Call& call);

class CommandTable {
 public:
  CommandTable();  // every declared name with the not-built-yet body
  // Installs the body for a declared name; throws std::logic_error for any other name.
  void install(std::string_view name, CommandBody body);
  CommandBody find(std::string_view name) const noexcept;
  bool built(std::string_view name) const noexcept;

 private:
  struct Declaring {};
  explicit CommandTable(Declaring) noexcept;
  friend std::span<const std::string_view> command_names();

  struct Entry {
    std::string_view name;
    CommandBody body;
  };
  std::vector<Entry> entries_;  // sorted by name
  bool declaring_ = false;
};

// Every command name, sorted: the names the group registrations install, each once. Built the
// first time it is asked for; throws std::logic_error when two installs share a name.
std::span<const std::string_view> command_names();

// The command's position in command_names(): an exact, case-sensitive match over the whole
// name. Allocates nothing and takes no lock.
std::optional<std::size_t> command_index(std::string_view name) noexcept;

// A table with every command group's registration applied.
CommandTable build_command_table();
// Calls the register_<group>_commands of every group folder (generated at build time).
void register_command_groups(CommandTable& table);

// Numbers the call (Call::arrival), starts the command's body as a detached task on `runtime`
// and gives true, or gives false
// for a name that matches no command; the call is then released unanswered and the caller
// rejects it with command_not_found_text.
bool dispatch_command(const CommandTable& table, Call call, async::Runtime& runtime);

// "Command {name} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace varn::desktop
