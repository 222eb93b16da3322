/*
 * Routes each call by name to a command body and turns whatever that body throws into an answer.
 * The group registrations run over two kinds of table: a declaring one, which collects the names,
 * and an ordinary one, which starts with every name on a placeholder body and has the real bodies
 * filled in. Entries stay sorted by name in both, because every lookup is a binary search.
 * Dispatching numbers the call and spawns a task that owns it until the body ends.
 */
#include "dispatch/commands.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/log_targets.hpp"
#include "core/state.hpp"
#include "dispatch/args.hpp"
#include "varn/log/log.hpp"

namespace varn::desktop {

namespace {

async::Task<void> not_built_yet(Call& call) {
  call.reply.reject(make_error(ErrorKind::internal, ErrorComponent::app, "run command")
                        .set_technical_text("command " + call.name + " is not built yet"));
  // Makes this function a coroutine, so that it fits CommandBody like any real command.
  co_return;
}

VarnError internal_failure(const Call& call, const std::exception& e) {
  return make_error(ErrorKind::internal, ErrorComponent::app, "run command")
      .set_technical_text("command " + call.name + " failed: " + error_chain_text(e));
}

// The call is taken by value so that it lives in this task's frame: the body gets a reference to
// it and may suspend many times.
async::Task<void> run_command(CommandBody body, Call call) {
  try {
    co_await body(call);
  } catch (const ArgumentError& e) {
    // ArgumentError is itself a std::exception, so its handler has to stay ahead of the general
    // one. Rejection is not one, and would escape without a handler of its own.
    call.reply.reject_text(e.what());
  } catch (const Rejection& r) {
    call.reply.reject(r.error);
  } catch (const std::exception& e) {
    log::error(kDesktopLogTarget, "command failed", {{"command", call.name}, {"error", e.what()}});
    call.reply.reject(internal_failure(call, e));
  }
  // A body must settle before it finishes. If it left a copy of the reply with later work, this
  // rejection wins and the later answer is ignored.
  if (!call.reply.settled())
    call.reply.reject(make_error(ErrorKind::internal, ErrorComponent::app, "run command")
                          .set_technical_text("command " + call.name + " ended without an answer"));
}

}  // namespace

CommandTable::CommandTable(Declaring) noexcept : declaring_(true) {}

CommandTable::CommandTable() {
  auto names = command_names();
  entries_.reserve(names.size());
  for (auto name : names) entries_.push_back({name, &not_built_yet});
}

std::span<const std::string_view> command_names() {
  static const std::vector<std::string_view> kNames = [] {
    // The declaring constructor is needed here: the default one calls command_names() and would
    // re-enter this static while it is still being initialised.
    CommandTable declared{CommandTable::Declaring{}};
    register_command_groups(declared);
    std::vector<std::string_view> out;
    out.reserve(declared.entries_.size());
    for (const auto& entry : declared.entries_) out.push_back(entry.name);
    return out;
  }();
  return kNames;
}

std::optional<std::size_t> command_index(std::string_view name) noexcept {
  auto names = command_names();
  auto at = std::lower_bound(names.begin(), names.end(), name);
  // The search gives the first name not less than the one asked for, so equality is still to be
  // checked. With "close" and "open" in the table, "move" lands on "open" and gives nothing, while
  // "open" gives 1.
  if (at == names.end() || *at != name) return std::nullopt;
  return static_cast<std::size_t>(at - names.begin());
}

// Keeps the view and not a copy, so the name must outlive the table, as a string literal does.
void CommandTable::install(std::string_view name, CommandBody body) {
  if (!body) throw std::logic_error("no body for command " + std::string(name));
  auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  bool present = at != entries_.end() && at->name == name;
  if (declaring_) {
    if (present) throw std::logic_error("command installed twice: " + std::string(name));
    entries_.insert(at, {name, body});
    return;
  }
  if (!present) throw std::logic_error("not a command: " + std::string(name));
  // On an ordinary table a second install for the same name replaces the first without complaint.
  at->body = body;
}

CommandBody CommandTable::find(std::string_view name) const noexcept {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  return at != entries_.end() && at->name == name ? at->body : nullptr;
}

bool CommandTable::built(std::string_view name) const noexcept {
  auto body = find(name);
  return body && body != &not_built_yet;
}

CommandTable build_command_table() {
  CommandTable table;
  register_command_groups(table);
  return table;
}

bool dispatch_command(const CommandTable& table, Call call, async::Runtime& runtime) {
  CommandBody body = table.find(call.name);
  // No entry ever has a null body, so null here means an unknown name.
  if (!body) return false;
  // Numbered here, where calls still come one at a time: their tasks then run side by side.
  call.arrival = call.app->state().number_call();
  runtime.spawn(run_command(body, std::move(call)));
  return true;
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string argument_complaint(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

}  // namespace varn::desktop
