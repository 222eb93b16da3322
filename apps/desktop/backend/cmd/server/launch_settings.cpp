/*
 * Reads and changes how the open server is launched, and lists the Java installations that were
 * found. Reading joins two sources: the supervisor tells which Java is in use and whether editing
 * is possible, the settings entry tells what is saved. A change is accepted only while the server
 * is not active; it is checked, stored, written to disk, and then the server is attached again.
 */
#include "cmd/server/launch_settings.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "cmd/server/open.hpp"
#include "cmd/server/wording.hpp"
#include "core/outside.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/stored_values.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/reject.hpp"
#include "varn/platform/paths.hpp"
#include "varn/settings/records.hpp"
#include "varn/settings/server_list.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace fs = std::filesystem;

namespace varn::desktop::cmd {

async::Task<void> launch_settings(Call& call) {
  AppState& state = call.app->state();
  auto folder = or_reject(state.require_open_server_dir());

  // These values stand when there is no supervisor: nothing can be edited and no Java is in use.
  bool can_edit = false;
  json::Value java_in_use = nullptr;
  {
    // This lock ends with its block, before the settings lock is taken, so the two are not held
    // together here.
    auto held = state.lock_supervisor();
    if (*held) {
      can_edit = !supervisor::is_active((*held)->current_state());
      java_in_use = platform::path_display((*held)->spec().java);
    }
  }

  json::Value answer = json::Value::object();
  {
    auto s = state.lock_settings();
    const settings::ServerEntry* entry = settings::find_server(*s, folder);
    // A saved heap wins over the app's default: with 4096 saved and a default of 2048 the answer
    // is 4096, and without a saved one 2048.
    answer["heapMb"] = entry && entry->heap_mb ? *entry->heap_mb : s->app.default_heap_mb;
    answer["javaPath"] = entry && entry->java_path ? json::Value(platform::path_display(*entry->java_path))
                                                   : json::Value(nullptr);
    answer["javaInUse"] = std::move(java_in_use);
    answer["canEdit"] = can_edit;
    answer["machineMemoryMb"] = machine_memory_mb(state.outside());
  }
  call.reply.resolve(std::move(answer));
  co_return;
}

async::Task<void> set_launch_settings(Call& call) {
  Args args(call);
  const auto heap_mb = args.required("heapMb", json::read_integer<std::uint32_t>);
  const auto java_path = args.optional("javaPath", [](const json::Value& v) { return json::read_string(v); });
  AppState& state = call.app->state();

  // Held from the state check to the re-open, so a start cannot slip in between and leave
  // a live server behind the supervisor that is replaced.
  auto acquire = state.attach_gate().acquire();
  AttachGate::Hold gate = co_await std::move(acquire);

  fs::path folder;
  {
    auto held = state.lock_supervisor();
    if (!*held) reject(no_server_error());
    if (supervisor::is_active((*held)->current_state())) {
      reject(record_error(state, launch_settings_while_running_error()));
    }
    // Copied out because the supervisor lock ends here while the folder is needed until the
    // re-open.
    folder = (*held)->spec().folder;
  }

  const std::uint64_t memory_mb = machine_memory_mb(state.outside());
  if (heap_mb < settings::kMinimumHeapMb) {
    reject(record_error(state, too_little_memory_error()));
  }
  // A memory reading of 0 skips the upper limit. The limit itself is allowed: with 16384 MB, a
  // heap of 16384 passes and 16385 is refused.
  if (memory_mb != 0 && memory_mb < heap_mb) {
    // Widened to 64 bits before multiplying, since 4096 MB is already 4294967296 bytes, one more
    // than 32 bits can hold.
    reject(record_error(state, too_much_memory_error(std::uint64_t{heap_mb} * 1024 * 1024, memory_mb * 1024 * 1024)));
  }

  if (java_path && path_too_long(*java_path))
    reject(record_error(state, path_too_long_error(ErrorComponent::supervisor, "change launch settings")));

  // Set inside the block and tested after it, so the settings lock is gone before the rejection
  // and the wait for the disk.
  bool kept = false;
  {
    auto s = state.lock_settings();
    kept = change_keeping_file_readable(*s, [&](settings::Settings& changed) {
      settings::ServerEntry& entry = settings::touch_server(changed, folder);
      entry.heap_mb = heap_mb;
      // Leaving out javaPath removes an earlier pin; it does not keep it.
      entry.java_path = java_path ? std::optional<fs::path>(fs::path(*java_path)) : std::nullopt;
    });
  }
  if (!kept) reject(record_error(state, settings_full_error("change launch settings")));
  auto saving = state.persist_settings();
  co_await std::move(saving);

  auto attaching = attach_server_holding(call.app, folder, heap_mb, gate);
  shared::ServerSummary opened = or_reject(co_await std::move(attaching));
  call.reply.resolve(shared::serialize_server_summary(opened));
}

async::Task<void> list_java(Call& call) {
  auto discovering = discover_java();
  std::vector<java::JavaInstallation> found = or_reject(co_await std::move(discovering));
  json::Value list = json::Value::array();
  for (const auto& installation : found) list.push_back(java::installation_to_json(installation));
  call.reply.resolve(std::move(list));
}

}  // namespace varn::desktop::cmd
