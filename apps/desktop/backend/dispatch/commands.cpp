#include "dispatch/commands.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "dispatch/args.hpp"
#include "varn/log/log.hpp"

namespace varn::desktop {

const std::array<std::string_view, kCommandCount> kCommandNames = {
    // 5
    "about",
    // 9
    "list_java",
    "read_file",
    // 10
    "list_files",
    "write_file",
    "disk_usage",
    // 11
    "open_server",
    "stop_server",
    "kill_server",
    "accept_eula",
    "rename_path",
    "export_file",
    "discord_url",
    // 12
    "start_server",
    "send_command",
    "server_state",
    "delete_paths",
    "import_files",
    "search_files",
    "list_backups",
    "plan_restore",
    "app_settings",
    "install_java",
    // 13
    "create_server",
    "forget_server",
    "rename_server",
    "create_folder",
    "preview_image",
    "create_backup",
    "verify_backup",
    "delete_backup",
    "backup_policy",
    "save_schedule",
    "open_external",
    // 14
    "online_players",
    "restore_backup",
    "list_schedules",
    "install_update",
    // 15
    "identify_server",
    "launch_settings",
    "console_backlog",
    "metrics_history",
    "delete_schedule",
    "open_log_folder",
    // 16
    "backups_location",
    "run_schedule_now",
    "set_app_settings",
    "managed_runtimes",
    // 17
    "reconcile_servers",
    "stop_unsupervised",
    "server_properties",
    "set_backup_policy",
    "check_for_updates",
    // 18
    "open_server_folder",
    "reveal_in_explorer",
    "complete_first_run",
    "system_information",
    "export_diagnostics",
    // 19
    "list_server_sources",
    "list_recent_servers",
    "set_launch_settings",
    "backup_archive_path",
    "preview_diagnostics",
    // 20
    "list_server_versions",
    "diagnostics_filename",
    "close_after_stopping",
    // 22
    "save_server_properties",
    // 23
    "default_server_location",
    // 24
    "acknowledge_alpha_notice",
};

namespace {

struct Span {
  unsigned char first, count;
};

// Where each length class starts in kCommandNames; lengths without names have count 0.
constexpr std::array<Span, 25> kByLength = [] {
  std::array<Span, 25> t{};
  const unsigned char counts[25] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 3, 7, 10, 11, 4, 6, 4, 5, 5, 5, 3, 0, 1, 1, 1};
  unsigned char at = 0;
  for (std::size_t len = 0; len < 25; ++len) {
    t[len] = {at, counts[len]};
    at = static_cast<unsigned char>(at + counts[len]);
  }
  return t;
}();

async::Task<void> not_built_yet(Call& call) {
  call.reply.reject(make_error(ErrorKind::internal, ErrorComponent::app, "run command")
                        .set_technical_text("command " + call.name + " is not built yet"));
  co_return;
}

VarnError internal_failure(const Call& call, const std::exception& e) {
  return make_error(ErrorKind::internal, ErrorComponent::app, "run command")
      .set_technical_text("command " + call.name + " failed: " + error_chain_text(e));
}

async::Task<void> run_command(CommandBody body, Call call) {
  try {
    co_await body(call);
  } catch (const ArgumentError& e) {
    call.reply.reject_text(e.what());
  } catch (const Rejection& r) {
    call.reply.reject(r.error);
  } catch (const std::exception& e) {
    log::error("varn_desktop", "command failed", {{"command", call.name}, {"error", e.what()}});
    call.reply.reject(internal_failure(call, e));
  }
  if (!call.reply.settled())
    call.reply.reject(make_error(ErrorKind::internal, ErrorComponent::app, "run command")
                          .set_technical_text("command " + call.name + " ended without an answer"));
}

}  // namespace

std::optional<std::size_t> command_index(std::string_view name) noexcept {
  const std::size_t len = name.size();
  if (len >= kByLength.size()) return std::nullopt;
  const Span span = kByLength[len];
  for (std::size_t i = span.first; i < std::size_t(span.first) + span.count; ++i)
    if (std::memcmp(kCommandNames[i].data(), name.data(), len) == 0) return i;
  return std::nullopt;
}

CommandTable::CommandTable() { bodies_.fill(&not_built_yet); }

void CommandTable::install(std::string_view name, CommandBody body) {
  auto i = command_index(name);
  if (!i || !body) throw std::logic_error("not a command: " + std::string(name));
  bodies_[*i] = body;
}

CommandBody CommandTable::find(std::string_view name) const noexcept {
  auto i = command_index(name);
  return i ? bodies_[*i] : nullptr;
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
  if (!body) return false;
  runtime.spawn(run_command(body, std::move(call)));
  return true;
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string argument_complaint(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

}  // namespace varn::desktop
