#include "cmd/support/java.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/log_targets.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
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

namespace {

using runtime::RuntimeError;

VarnError install_java_error(ErrorKind kind) { return make_error(kind, ErrorComponent::java, "install java"); }

constexpr std::string_view kUnpackExplanation =
    "The download finished but could not be unpacked into a working Java installation. Nothing has been changed.";

}  // namespace

VarnError java_install_user_error(const RuntimeError& error) {
  if (error.kind() == RuntimeError::Kind::Io) {
    return io_user_error(*error.io_error(), ErrorComponent::java, "install java", "the Java folder");
  }
  if (error.kind() == RuntimeError::Kind::MissingLibrary) {
    return missing_part_error(ErrorComponent::java, "install java", error.message());
  }
  VarnError e;
  const std::string major = std::to_string(error.major());
  switch (error.kind()) {
    case RuntimeError::Kind::Unreachable:
      e = install_java_error(ErrorKind::network)
              .set_message("VARN couldn't download Java",
                           "VARN could not reach the Java download service. Check your internet connection and try "
                           "again.")
              .add_action(Remedy::retry);
      break;
    case RuntimeError::Kind::NoBuild:
      e = install_java_error(ErrorKind::unsupported)
              .set_message("VARN couldn't find a Java to install",
                           "There is no ready-made Java " + major + " for this computer (" + error.os() + ", " +
                               error.arch() + "). You will need to install Java " + major + " yourself.");
      break;
    case RuntimeError::Kind::UntrustedSource:
      e = install_java_error(ErrorKind::invalid)
              .set_message("VARN stopped an unexpected download",
                           "The Java download service pointed VARN somewhere it does not trust, so nothing was "
                           "downloaded. This is a safety check, and it should never normally trigger.")
              .add_action(Remedy::exportDiagnostics);
      break;
    case RuntimeError::Kind::ChecksumMismatch:
      e = install_java_error(ErrorKind::corrupt)
              .set_message("The Java download was damaged",
                           "The file VARN downloaded does not match what the publisher says it should be, so it was "
                           "thrown away rather than installed. This is usually a network problem.")
              .add_action(Remedy::retry);
      break;
    case RuntimeError::Kind::Unpack:
    case RuntimeError::Kind::UnsafeArchive:
    case RuntimeError::Kind::NotJava:
      e = install_java_error(ErrorKind::corrupt)
              .set_message("VARN couldn't set up the Java it downloaded", kUnpackExplanation)
              .add_action(Remedy::retry);
      break;
    case RuntimeError::Kind::WrongMajor:
      e = install_java_error(ErrorKind::corrupt)
              .set_message("The wrong Java was downloaded", "VARN asked for Java " + std::to_string(error.requested()) +
                                                                " but received Java " + std::to_string(error.found()) +
                                                                ", so it was not installed.")
              .add_action(Remedy::retry);
      break;
    case RuntimeError::Kind::Io:
    case RuntimeError::Kind::MissingLibrary:
      break;
  }
  e.set_technical_text(error.message());
  e.add_action(Remedy::showDetails);
  return e;
}

json::Value installed_runtime_to_json(const java::JavaInstallation& installation) {
  json::Value row = json::Value::object();
  row["version"] = installation.version.full;
  row["home"] = platform::path_display(installation.home);
  row["javaExe"] = platform::path_display(installation.java_exe);
  row["vendor"] = installation.vendor ? *installation.vendor : std::string("unknown vendor");
  return row;
}

namespace {

VarnError out_of_range(std::uint32_t major) {
  return make_error(ErrorKind::invalid, ErrorComponent::java, "install java")
      .set_message("VARN can't install that version of Java",
                   "Java " + std::to_string(major) + " isn't a version any Minecraft server uses.");
}

// The runtime becomes the Java of the server that is open once the install has finished,
// whichever that is by then.
async::Task<void> pin_to_server(AppState& state, fs::path java_exe) {
  auto folder = state.require_open_server_dir();
  if (!folder) co_return;
  {
    auto s = state.lock_settings();
    settings::touch_server(*s, *folder).java_path = java_exe;
  }
  auto saving = state.persist_settings();
  co_await std::move(saving);
  log::info(kSupportLogTarget, "pinned the new runtime to the open server", {{"java", java_exe}});
}

}  // namespace

async::Task<void> install_java(Call& call) {
  const auto major = Args(call).required("major", json::read_integer<std::uint32_t>);
  AppState& state = call.app->state();
  if (major < kLowestJavaMajor || major > kHighestJavaMajor) {
    reject(record_error(state, out_of_range(major)));
  }
  const std::optional<fs::path> runtimes = runtime::runtimes_dir();
  if (!runtimes) {
    reject(make_error(ErrorKind::internal, ErrorComponent::java, "install java")
               .set_message("VARN has nowhere to put Java",
                            "VARN could not work out where to store downloaded files on this computer."));
  }
  log::info(kSupportLogTarget, "installing a managed Java runtime", {{"major", major}});

  using Installed = runtime::RuntimeResult<java::JavaInstallation>;
  std::optional<Installed> installed;
  try {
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
  if (!*installed) reject(record_error(state, java_install_user_error(installed->error())));
  const java::JavaInstallation& installation = installed->value();
  auto pinning = pin_to_server(state, installation.java_exe);
  co_await std::move(pinning);
  call.reply.resolve(installed_runtime_to_json(installation));
}

async::Task<void> managed_runtimes(Call& call) {
  json::Value list = json::Value::array();
  if (auto runtimes = runtime::runtimes_dir()) {
    for (const auto& installation : runtime::list_managed_runtimes(*runtimes))
      list.push_back(installed_runtime_to_json(installation));
  }
  call.reply.resolve(std::move(list));
  co_return;
}

}  // namespace varn::desktop::cmd
