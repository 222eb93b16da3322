/*
 * Installs a managed Java runtime for the settings screen and lists those already there.
 * install_java checks the major and the folder, runs the installer through run_blocking while
 * progress events go out, pins the result to the open server and answers with its JSON form.
 * managed_runtimes gives each runtime it finds the same form. Both take the folder from
 * runtimes_dir, so one looks where the other installs.
 */
#include "cmd/support/java.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "cmd/support/wording.hpp"
#include "core/log_targets.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/stored_values.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/commands.hpp"
#include "dispatch/reject.hpp"
#include "notify/emitter.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/paths.hpp"
#include "varn/runtime/installer.hpp"
#include "varn/settings/server_list.hpp"

namespace fs = std::filesystem;

namespace varn::desktop::cmd {

// An installation without a vendor gets the text "unknown vendor", so the front-end finds a text
// there rather than null.
json::Value installed_runtime_to_json(const java::JavaInstallation& installation) {
  json::Value row = json::Value::object();
  row["version"] = installation.version.full;
  row["home"] = platform::path_display(installation.home);
  row["javaExe"] = platform::path_display(installation.java_exe);
  row["vendor"] = installation.vendor ? *installation.vendor : std::string("unknown vendor");
  return row;
}

namespace {

// The runtime becomes the Java of the server that is open once the install has finished,
// whichever that is by then. False when the settings cannot take it.
async::Task<bool> pin_to_server(AppState& state, fs::path java_exe) {
  auto folder = state.require_open_server_dir();
  // With no server open there is nothing to pin. That counts as success, and the install still
  // answers normally.
  if (!folder) co_return true;
  bool kept = false;
  {
    // The lock covers only this change: the block ends before the co_await below, so it is not
    // held while the settings are saved.
    auto s = state.lock_settings();
    kept = change_keeping_file_readable(
        *s, [&](settings::Settings& changed) { settings::touch_server(changed, *folder).java_path = java_exe; });
  }
  if (!kept) co_return false;
  auto saving = state.persist_settings();
  co_await std::move(saving);
  log::info(kSupportLogTarget, "pinned the new runtime to the open server", {{"java", java_exe}});
  co_return true;
}

}  // namespace

async::Task<void> install_java(Call& call) {
  const auto major = Args(call).required("major", json::read_integer<std::uint32_t>);
  AppState& state = call.app->state();
  // Both bounds belong to the range: 8 and 30 pass, while 7 and 31 are refused before the folder
  // is looked up or anything is installed.
  if (major < kLowestJavaMajor || major > kHighestJavaMajor) {
    reject(record_error(state, java_major_out_of_range_error(major)));
  }
  const std::optional<fs::path> runtimes = runtime::runtimes_dir();
  if (!runtimes) {
    reject(no_runtimes_folder_error());
  }
  log::info(kSupportLogTarget, "installing a managed Java runtime", {{"major", major}});

  using Installed = runtime::RuntimeResult<java::JavaInstallation>;
  std::optional<Installed> installed;
  try {
    // The work holds its own copies of the major and the folder, and its shared pointer keeps the
    // application handle alive for as long as the installer can report progress.
    auto work = [major, folder = *runtimes, service = state.outside().java_downloads, app = call.app]() -> Installed {
      std::shared_ptr<AppHandle> handle = app;
      const runtime::ProgressCallback report_java_progress = [handle](const runtime::JavaProgress& progress) {
        (void)handle->emitter().emit("java:progress", runtime::java_progress_to_json(progress));
      };
      return runtime::install_runtime(major, folder, report_java_progress, service);
    };
    installed.emplace(co_await async::run_blocking(std::move(work)));
  } catch (const std::exception& e) {
    reject(
        make_error(ErrorKind::internal, ErrorComponent::java, "install java").set_technical_text(error_chain_text(e)));
  }
  // Failures the installer returns are worded by their kind here; exceptions it throws have
  // already become an internal error above.
  if (!*installed) reject(record_error(state, java_install_user_error(installed->error())));
  const java::JavaInstallation& installation = installed->value();
  auto pinning = pin_to_server(state, installation.java_exe);
  // The runtime stays installed and listed; only the server's choice of it cannot be kept.
  if (!co_await std::move(pinning)) reject(record_error(state, settings_full_error("install java")));
  call.reply.resolve(installed_runtime_to_json(installation));
}

async::Task<void> managed_runtimes(Call& call) {
  json::Value list = json::Value::array();
  // Without a runtimes folder the answer is an empty list, whereas install_java rejects in that
  // case.
  if (auto runtimes = runtime::runtimes_dir()) {
    for (const auto& installation : runtime::list_managed_runtimes(*runtimes))
      list.push_back(installed_runtime_to_json(installation));
  }
  call.reply.resolve(std::move(list));
  co_return;
}

}  // namespace varn::desktop::cmd
