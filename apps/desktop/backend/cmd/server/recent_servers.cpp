#include "cmd/server/recent_servers.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/server/open.hpp"
#include "cmd/server/wording.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/stored_values.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/reject.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/paths.hpp"
#include "varn/platform/unicode.hpp"
#include "varn/settings/locations.hpp"
#include "varn/settings/server_list.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace fs = std::filesystem;

namespace varn::desktop::cmd {

namespace {

std::string read_text(const json::Value& v) { return json::read_string(v); }

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

async::Task<void> list_recent_servers(Call& call) {
  std::vector<settings::ServerEntry> entries;
  {
    auto s = call.app->state().lock_settings();
    entries = settings::sort_servers_by_last_opened(*s);
  }
  // Whether each folder is there is asked of the file system: on the blocking pool.
  std::vector<bool> present;
  try {
    auto work = [&entries] {
      std::vector<bool> out;
      out.reserve(entries.size());
      for (const auto& entry : entries) out.push_back(is_folder(entry.directory));
      return out;
    };
    present = co_await async::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    reject(make_error(ErrorKind::internal, ErrorComponent::settings, "list recent servers")
               .set_technical_text(error_chain_text(e)));
  }
  // The list that shows up empty because loading set the settings file aside says why.
  call.app->state().raise_startup_notice();
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    json::Value row = json::Value::object();
    row["id"] = entry.id;
    row["directory"] = platform::path_display(entry.directory);
    row["name"] = entry.name;
    row["heapMb"] = entry.heap_mb ? json::Value(*entry.heap_mb) : json::Value(nullptr);
    row["lastOpenedMs"] = entry.last_opened_ms;
    row["exists"] = present[i];
    list.push_back(std::move(row));
  }
  call.reply.resolve(std::move(list));
}

async::Task<void> rename_server(Call& call) {
  Args args(call);
  AppState& state = call.app->state();
  const std::string path = args.required_path(
      "path", [&] { return record_error(state, path_too_long_error(ErrorComponent::app, "rename server")); });
  const std::string name = args.required("name", read_text);
  const std::string trimmed(platform::trim_white_space(name));
  if (trimmed.empty()) {
    reject(record_error(state, empty_name_error()));
  }
  if (longer_than(trimmed, kLongestName))
    reject(record_error(state, too_long_error(ErrorComponent::app, "rename server", "name", kLongestName)));
  bool kept = false;
  {
    auto s = state.lock_settings();
    kept = change_keeping_file_readable(
        *s, [&](settings::Settings& changed) { settings::touch_server(changed, fs::path(path)).name = trimmed; });
  }
  if (!kept) reject(record_error(state, settings_full_error("rename server")));
  auto saving = state.persist_settings();
  co_await std::move(saving);
  call.reply.resolve(nullptr);
  co_return;
}

async::Task<void> forget_server(Call& call) {
  AppState& state = call.app->state();
  const std::string path = Args(call).required_path(
      "path", [&] { return record_error(state, path_too_long_error(ErrorComponent::app, "forget server")); });
  const fs::path folder(path);
  // Held so that no start or open slips in between the check and the close below.
  auto acquire = state.attach_gate().acquire();
  AttachGate::Hold gate = co_await std::move(acquire);
  bool refuse = false;
  std::shared_ptr<supervisor::Supervisor> closed;
  {
    auto open = state.lock_open_server();
    // The same key that removal uses, so no spelling of the open server's folder
    // (another letter case on Windows, a link, a trailing separator) slips past the check.
    const bool is_open = *open && settings::make_directory_key((*open)->folder) == settings::make_directory_key(folder);
    if (is_open) {
      auto held = state.lock_supervisor();
      refuse = *held && supervisor::is_active((*held)->current_state());
      // A forgotten server is closed: its next start would otherwise put it back on the list.
      if (!refuse) {
        closed = std::exchange(*held, nullptr);
        open->reset();
      }
    }
  }
  closed.reset();  // outside the locks; its bridge ends once its stream closes
  // Recorded once the open-server lock is released: the recent errors have a lock of their own.
  if (refuse) {
    reject(record_error(state, forget_running_server_error()));
  }
  {
    auto s = state.lock_settings();
    settings::remove_server(*s, folder);
  }
  gate.release();
  auto saving = state.persist_settings();
  co_await std::move(saving);
  log::info(kServerLogTarget, "removed a server from the list (nothing deleted)",
            {{"directory", platform::path_display(folder)}});
  call.reply.resolve(nullptr);
}

async::Task<void> default_server_location(Call& call) {
  std::string location;
  {
    auto s = call.app->state().lock_settings();
    std::optional<fs::path> folder = s->app.servers_dir ? s->app.servers_dir : settings::resolve_default_servers_dir();
    if (folder) location = platform::path_display(*folder);
  }
  call.reply.resolve(std::move(location));
  co_return;
}

}  // namespace varn::desktop::cmd
