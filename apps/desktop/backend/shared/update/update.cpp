/*
 * Checks for a newer release and installs it, running the updater's work in blocking jobs while
 * the coroutines wait. Each job builds its own Updater from the configuration through
 * obtain_updater, so a check hands nothing on to a later installation. Failures inside a job
 * travel back as values, and the first one ends the operation as an error for the user. The
 * start-up check is run_update_check again, with its result turned into a log line or a notice.
 */
#include "shared/update/update.hpp"

#include <utility>

#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/wording.hpp"
#include "notify/emitter.hpp"
#include "notify/notice.hpp"
#include "shared/update/update_endpoints.hpp"
#include "shared/update/update_notice.hpp"
#include "shared/update/wording.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/detached_program.hpp"
#include "varn/platform/known_folders.hpp"
#include "varn/supervisor/supervisor.hpp"
#include "varn/update/updater.hpp"

namespace fs = std::filesystem;

namespace varn::desktop::shared {

namespace {

using varn::update::UpdateError;
using varn::update::Updater;

// An update that failed at any step: a missing part of VARN in its own words.
VarnError install_error(const UpdateError& error) {
  if (error.kind() == UpdateError::Kind::missing_library)
    return missing_part_error(ErrorComponent::updater, "install update", error.message());
  return update_failed_error(error.message());
}

// A prefix set in the service wins over the default below the local application data folder.
// Without either the result is empty, which obtain_updater reports as an io error.
std::optional<fs::path> install_prefix(const UpdateService& service) {
  if (service.install_prefix) return service.install_prefix;
  auto local = platform::known_folder(platform::KnownFolder::local_app_data);
  if (!local) return std::nullopt;
  return *local / "VARN" / "program";
}

// The updater as the configuration sets it up.
varn::update::UpdateResult<Updater> obtain_updater(const UpdateService& service) {
  varn::update::UpdaterSettings settings;
  settings.endpoints = read_update_endpoints(service.configuration);
  settings.public_key = update_public_key(service.configuration);
  settings.current_version = app_version_text();
  auto prefix = install_prefix(service);
  if (!prefix) return UpdateError(UpdateError::Kind::io, "there is no folder to install updates in");
  settings.install_prefix = *prefix;
  settings.http.ca_file = service.ca_file;
  settings.http.user_agent = "VARN/" + app_version_text();
  return Updater::create(std::move(settings));
}

bool server_active(AppState& state) {
  using supervisor::ServerState;
  // The lock lasts for this statement only. The copied shared_ptr keeps the supervisor alive while
  // its state is read without the lock.
  std::shared_ptr<supervisor::Supervisor> sup = *state.lock_supervisor();
  if (!sup) return false;
  const ServerState now = sup->current_state();
  // A stopping server still counts as active, since its process may not have ended yet.
  return now == ServerState::starting || now == ServerState::running || now == ServerState::stopping;
}

UpdateInfo info_of(const varn::update::Release& release) {
  UpdateInfo info{release.version, release.notes, std::nullopt};
  if (release.published) info.published_at = varn::update::display_timestamp(*release.published);
  return info;
}

}  // namespace

// Success has two forms: an empty optional when there is no newer release, or the release's
// details. A failure to build the updater and a failed check are kept apart, because they lead to
// different messages.
async::Task<Result<std::optional<UpdateInfo>>> run_update_check(AppHandle& app) {
  const UpdateService& service = app.state().outside().updates;
  if (!updates_configured(service.configuration)) co_return updates_not_set_up_error(service.configuration);
  using Checked = varn::update::UpdateResult<std::optional<varn::update::Release>>;
  std::optional<UpdateError> not_started;
  std::optional<Checked> checked;
  // Capturing `not_started` by reference works because it lives in the coroutine's frame, which
  // stays in place while the job is awaited.
  auto work = [&service, &not_started]() -> std::optional<Checked> {
    auto updater = obtain_updater(service);
    if (!updater) {
      not_started = updater.error();
      return std::nullopt;
    }
    return updater.value().check();
  };
  checked = co_await async::run_blocking(std::move(work));
  // This has to be tested first: if the updater could not be built, `checked` is empty and must
  // not be dereferenced.
  if (not_started) {
    co_return update_checker_not_started_error(not_started->message());
  }
  // A missing library is a problem of this installation rather than of the network, so it is
  // sorted out before the unreachable-server error.
  if (!*checked && (*checked).error().kind() == UpdateError::Kind::missing_library)
    co_return missing_part_error(ErrorComponent::updater, "check for updates", (*checked).error().message());
  if (!*checked) {
    co_return update_server_unreachable_error((*checked).error().message());
  }
  if (!(*checked).value()) co_return std::optional<UpdateInfo>();
  co_return std::optional<UpdateInfo>(info_of(*(*checked).value()));
}

async::Task<std::optional<VarnError>> perform_update(std::shared_ptr<AppHandle> app) {
  AppState& state = app->state();
  const UpdateService& service = state.outside().updates;
  if (!updates_configured(service.configuration)) co_return updates_not_set_up_error(service.configuration);

  // One blocking job from the check to the installed program; the events go out as it runs.
  struct Outcome {
    // When this is set, `program` is empty and is not read.
    std::optional<VarnError> error;
    fs::path program;
  };
  // The job holds its own copy of the shared pointer, so the handle that its events go through
  // lives as long as the job does.
  auto work = [app, &service]() -> Outcome {
    auto updater = obtain_updater(service);
    if (!updater) return {install_error(updater.error()), {}};
    auto found = updater.value().check();
    if (!found) return {install_error(found.error()), {}};
    if (!found.value()) {
      return {already_up_to_date_error(), {}};
    }
    const varn::update::Release& release = *found.value();
    log::info(kUpdateLogTarget, "downloading an update", {{"version", release.version}});
    std::uint64_t received = 0;
    auto package = updater.value().download(release, [&](std::uint64_t length, std::optional<std::uint64_t> total) {
      // `length` is the size of one piece, so the pieces are added up: 1000 and then 500 bytes of
      // 6000 send [1000, 6000] and [1500, 6000]. While the total is unknown the second element
      // stays null.
      received += length;
      json::Value progress = json::Value::array({received, nullptr});
      if (total) progress[1] = *total;
      (void)app->emitter().emit("update:progress", progress);
    });
    if (!package) return {install_error(package.error()), {}};
    log::info(kUpdateLogTarget, "update downloaded and verified; installing");
    (void)app->emitter().emit("update:installing", nullptr);
    // start_server is refused while the update runs; this is the last look before the switch.
    if (server_active(app->state())) {
      // The package won't be installed, so it is handed back to the updater before leaving. A
      // later attempt starts over from the check.
      updater.value().discard(package.value());
      return {server_active_error(), {}};
    }
    auto program = updater.value().install(package.value());
    if (!program) return {install_error(program.error()), {}};
    return {std::nullopt, program.value()};
  };
  Outcome outcome = co_await async::run_blocking(std::move(work));
  if (outcome.error) co_return std::move(*outcome.error);

  log::info(kUpdateLogTarget, "update installed; restarting");
  // The new version is already in place at this point, so a failure here is worded as a failed
  // start, and this program keeps running.
  if (auto failure = platform::start_detached_program(outcome.program.string(), {})) {
    co_return update_failed_error("the new version was installed but could not be started: " + *failure);
  }
  // The exit is requested only once the new program has started; asking earlier could leave the
  // user with neither one running.
  app->request_exit(0);
  co_return std::nullopt;
}

bool wants_startup_update_check(AppState& state) {
  if (!updates_configured(state.outside().updates.configuration)) return false;
  return state.lock_settings()->app.check_for_updates;
}

async::Task<void> startup_update_check(std::shared_ptr<AppHandle> app) {
  // The check borrows the handle by reference, and the shared pointer in this coroutine's frame
  // keeps it alive until the check is done.
  auto checked = co_await run_update_check(*app);
  if (!checked) {
    log::warn(kUpdateLogTarget, format_error_log_line(checked.error()));
    co_return;
  }
  // Being up to date leaves no log line and no notice.
  if (!checked.value()) co_return;
  log::info(kUpdateLogTarget, "an update is available", {{"version", checked.value()->version}});
  notify_update_available(*app, checked.value()->version);
}

}  // namespace varn::desktop::shared
