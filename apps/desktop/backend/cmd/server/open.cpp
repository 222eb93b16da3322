#include "cmd/server/open.hpp"

#include <asio/post.hpp>
#include <exception>
#include <memory>
#include <variant>

#include "cmd/server/event_bridge.hpp"
#include "cmd/server/wording.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/stored_values.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/commands.hpp"
#include "dispatch/reject.hpp"
#include "shared/backups/held_folder.hpp"
#include "varn/backup/folder.hpp"
#include "varn/backup/restore.hpp"
#include "varn/java/choice.hpp"
#include "varn/java/discovery.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/paths.hpp"
#include "varn/settings/server_list.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace fs = std::filesystem;

namespace varn::desktop::cmd {

namespace {

VarnError worker_failure(ErrorComponent component, std::string_view operation, const std::exception& e) {
  return make_error(ErrorKind::internal, component, operation).set_technical_text(error_chain_text(e));
}

bool names_a_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string folder_display_name(const fs::path& folder) {
  fs::path last;
  for (const auto& part : folder)
    if (!part.empty()) last = part;
  if (last.empty() || last == ".." || last == folder.root_path() || last == folder.root_directory())
    return platform::path_display(folder);
  return platform::path_display(last);
}

async::Task<Result<server::ServerIdentity>> identify_folder(fs::path folder) {
  std::optional<platform::IoResult<server::ServerIdentity>> found;
  try {
    auto work = [folder] { return server::inspect_server_folder(folder); };
    found.emplace(co_await async::run_blocking(std::move(work)));
  } catch (const std::exception& e) {
    co_return worker_failure(ErrorComponent::app, "identify server", e);
  }
  if (*found) co_return std::move(found->value());
  co_return unreadable_folder_error(folder, found->error());
}

async::Task<std::string> read_eula_word(fs::path folder) {
  try {
    auto work = [folder] { return shared::eula_word(folder); };
    co_return co_await async::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    // The summary still answers; its EULA word says that the file could not be read.
    log::warn(kServerLogTarget, "could not read eula.txt", {{"error", error_chain_text(e)}});
    co_return std::string("unknown");
  }
}

async::Task<Result<std::vector<java::JavaInstallation>>> discover_java() {
  try {
    auto work = [] { return java::discover_installations(); };
    co_return co_await async::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return worker_failure(ErrorComponent::java, "find java", e);
  }
}

async::Task<Result<shared::ServerSummary>> attach_server(std::shared_ptr<AppHandle> app, fs::path folder,
                                                         std::optional<std::uint32_t> heap_mb) {
  auto acquire = app->state().attach_gate().acquire();
  AttachGate::Hold gate = co_await std::move(acquire);
  auto attach = attach_server_holding(std::move(app), std::move(folder), heap_mb, gate);
  co_return co_await std::move(attach);
}

async::Task<Result<shared::ServerSummary>> attach_server_holding(std::shared_ptr<AppHandle> app, fs::path folder,
                                                                 std::optional<std::uint32_t> heap_mb,
                                                                 const AttachGate::Hold&) {
  AppState& state = app->state();
  auto fail = [&state](VarnError e) { return Result<shared::ServerSummary>(record_error(state, std::move(e))); };

  // 1. One server at a time. The gate keeps this answer true until the supervisor is replaced.
  {
    std::shared_ptr<supervisor::Supervisor> held = *state.lock_supervisor();
    if (held && supervisor::is_active(held->current_state())) co_return fail(another_server_running_error());
  }

  // A restore an earlier run cut short in its swap is settled before anything looks at the folder.
  try {
    auto settle = [app, folder] {
      if (auto taken = app->state().folder_operations().try_lock(folder))
        (void)shared::hold_server_folder(*app, std::move(*taken), folder, backup::HoldFor::open);
    };
    co_await async::run_blocking(std::move(settle));
  } catch (const std::exception& e) {
    log::warn(kServerLogTarget, "could not settle an interrupted restore", {{"error", error_chain_text(e)}});
  }

  // 2, 3. What the folder holds; it must have a jar.
  auto identifying = identify_folder(folder);
  Result<server::ServerIdentity> identified = co_await std::move(identifying);
  if (!identified) {
    if (identified.error().kind == ErrorKind::internal) co_return std::move(identified).error();
    co_return fail(std::move(identified).error());
  }
  server::ServerIdentity identity = std::move(identified).value();
  if (!identity.jar) {
    state.note_refused_folder(folder.string());
    co_return fail(not_a_server_error(folder));
  }

  // 4, 5. The runtimes here, and the Java the server needs.
  auto discovering = discover_java();
  Result<std::vector<java::JavaInstallation>> discovered = co_await std::move(discovering);
  if (!discovered) co_return std::move(discovered).error();
  std::vector<java::JavaInstallation> runtimes = std::move(discovered).value();
  if (!identity.java) co_return fail(unknown_java_error());

  // 6, 7. Heap: the argument, else the entry's, else the default.
  std::optional<std::uint32_t> entry_heap;
  std::optional<fs::path> pinned;
  std::uint32_t default_heap = 0;
  {
    auto s = state.lock_settings();
    if (const settings::ServerEntry* entry = settings::find_server(*s, identity.directory)) {
      entry_heap = entry->heap_mb;
      pinned = entry->java_path;
    }
    default_heap = s->app.default_heap_mb;
  }
  const std::uint32_t heap = heap_mb ? *heap_mb : entry_heap ? *entry_heap : default_heap;

  // 8. Java: a pinned executable that is there, else the automatic choice.
  fs::path java_exe;
  bool pinned_there = false;
  if (pinned) {
    try {
      auto work = [p = *pinned] { return names_a_file(p); };
      pinned_there = co_await async::run_blocking(std::move(work));
    } catch (const std::exception& e) {
      co_return worker_failure(ErrorComponent::java, "open server", e);
    }
  }
  if (pinned_there) {
    java_exe = *pinned;
  } else {
    auto choice = java::select_runtime(runtimes, *identity.java);
    if (const auto* missing = std::get_if<java::MissingRuntime>(&choice)) co_return fail(missing_java_error(*missing));
    java_exe = std::get<java::ChosenRuntime>(choice).runtime->java_exe;
  }

  // Both paths go into the settings file (the entry and its run record): they must be text.
  if (!platform::path_utf8(identity.directory))
    co_return fail(unstorable_folder_error("open server", identity.directory));
  if (!platform::path_utf8(java_exe)) co_return fail(unstorable_java_error(java_exe));

  // 9. The new supervisor, not started.
  supervisor::LaunchSpec spec;
  spec.java = java_exe;
  spec.jar = *identity.jar;
  spec.folder = identity.directory;
  spec = supervisor::with_heap_args(std::move(spec), heap);
  async::Runtime* runtime = async::Runtime::current();
  auto fresh = supervisor::new_supervisor(std::move(spec), runtime ? *runtime : async::shared_runtime());

  // 11 (before the bridge, which is handed the entry's id). Stamp the entry and keep the heap.
  std::string id, name;
  bool kept = false;
  {
    auto s = state.lock_settings();
    kept = change_keeping_file_readable(*s, [&](settings::Settings& changed) {
      settings::ServerEntry& entry = settings::touch_server(changed, identity.directory);
      entry.heap_mb = heap;
      id = entry.id;
      name = entry.name;
    });
  }
  if (!kept) co_return fail(settings_full_error("open server"));
  auto saving = state.persist_settings();
  co_await std::move(saving);

  // 10. The bridge subscribes before the supervisor can publish anything.
  start_event_bridge(app, fresh, id);

  // 12, 13. Open server first, then the supervisor. The old one has no live process; it
  // is let go outside the lock, and its bridge ends when its stream closes.
  {
    auto open = state.lock_open_server();
    *open = OpenServer{id, identity.directory, std::string(server::flavor_display(identity.flavor)),
                       identity.minecraft_version};
  }
  std::shared_ptr<supervisor::Supervisor> previous;
  {
    auto slot = state.lock_supervisor();
    previous = std::exchange(*slot, fresh);
  }
  previous.reset();

  // 14. What interrupted backups and restores left behind, unless a backup or restore of this
  // folder runs right now (its archive in progress is not a leftover). A restore's leftovers can
  // take as long to delete as they took to write: that goes on after the answer, on the pool,
  // the folder still held.
  asio::thread_pool& pool = (runtime ? *runtime : async::shared_runtime()).blocking_pool();
  auto sweep = [app, &pool, folder = identity.directory]() -> std::uint64_t {
    auto taken = app->state().folder_operations().try_lock(folder);
    if (!taken) return 0;
    // Nor while another program works on the folder.
    auto held = shared::hold_server_folder(*app, std::move(*taken), folder, backup::HoldFor::sweep);
    if (!held) return 0;
    std::uint64_t swept = backup::remove_interrupted(folder / "backups");
    asio::post(pool, [folder, lock = std::make_shared<backup::FolderLock>(std::move(held.value().lock))] {
      backup::sweep_restore_leftovers(folder, folder / "backups");
    });
    return swept;
  };
  try {
    const std::uint64_t swept = co_await async::run_blocking(std::move(sweep));
    if (swept > 0) log::info(kServerLogTarget, "cleared interrupted backups", {{"swept", swept}});
  } catch (const std::exception& e) {
    log::warn(kServerLogTarget, "could not clear interrupted backups", {{"error", error_chain_text(e)}});
  }

  log::info(kServerLogTarget, "server opened",
            {{"server", id}, {"directory", platform::path_display(identity.directory)}, {"heap_mb", heap}});
  auto reading_eula = read_eula_word(identity.directory);
  std::string eula = co_await std::move(reading_eula);
  co_return shared::build_server_summary(identity, std::move(eula), runtimes, id, name);
}

async::Task<void> identify_server(Call& call) {
  AppState& state = call.app->state();
  const std::string path = Args(call).required_path(
      "path", [&] { return record_error(state, path_too_long_error(ErrorComponent::app, "identify server")); });
  const fs::path folder(path);
  auto identifying = identify_folder(folder);
  Result<server::ServerIdentity> identified = co_await std::move(identifying);
  if (!identified) {
    VarnError e = std::move(identified).error();
    reject(e.kind == ErrorKind::internal ? e : record_error(state, std::move(e)));
  }
  auto discovering = discover_java();
  std::vector<java::JavaInstallation> discovered = or_reject(co_await std::move(discovering));
  auto reading_eula = read_eula_word(folder);
  std::string eula = co_await std::move(reading_eula);
  call.reply.resolve(shared::serialize_server_summary(shared::build_server_summary(
      identified.value(), std::move(eula), discovered, std::nullopt, folder_display_name(folder))));
}

async::Task<void> open_server(Call& call) {
  Args args(call);
  const std::string path = args.required_path(
      "path", [&] { return record_error(call.app->state(), path_too_long_error(ErrorComponent::app, "open server")); });
  const auto heap = args.optional("heapMb", json::read_integer<std::uint32_t>);
  auto attaching = attach_server(call.app, fs::path(path), heap);
  shared::ServerSummary opened = or_reject(co_await std::move(attaching));
  call.reply.resolve(shared::serialize_server_summary(opened));
}

}  // namespace varn::desktop::cmd
