/*
 * Serves the update section of the settings screen. check_for_updates fills one status object and
 * resolves with it even when the check is not possible, switched off or failed, with the reason in
 * "error". install_update refuses while a server is active or another update is under way, marks
 * its own as begun and then performs it; the mark comes off again when the update reports a
 * failure.
 */
#include "cmd/support/updates.hpp"

#include "core/error.hpp"
#include "core/log_targets.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "dispatch/reject.hpp"
#include "notify/notice.hpp"
#include "shared/update/update.hpp"
#include "shared/update/update_endpoints.hpp"
#include "shared/update/update_notice.hpp"
#include "shared/update/wording.hpp"
#include "varn/log/log.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop::cmd {

async::Task<void> check_for_updates(Call& call) {
  AppState& state = call.app->state();
  const json::Value& configuration = state.outside().updates.configuration;
  json::Value status = json::Value::object();
  // The status starts out as "no update" with its members already present, so the early returns
  // below answer in the same shape as a full check.
  status["currentVersion"] = app_version_text();
  status["available"] = false;
  status["version"] = nullptr;
  status["notes"] = nullptr;
  status["publishedAt"] = nullptr;
  status["configured"] = shared::updates_configured(configuration);
  const auto unavailable = shared::explain_updates_unavailable(configuration);
  status["error"] = unavailable ? json::Value(*unavailable) : json::Value(nullptr);
  if (unavailable) {
    call.reply.resolve(std::move(status));
    co_return;
  }
  // Comes after the configuration test, so a build that cannot update gives that reason and not
  // the switched-off one. The settings lock ends with the condition and is not held across the
  // check.
  if (!state.lock_settings()->app.check_for_updates) {
    status["error"] = std::string(shared::kUpdateChecksOffText);
    call.reply.resolve(std::move(status));
    co_return;
  }
  auto checked = co_await shared::run_update_check(*call.app);
  // The result has two layers: the outer one tells whether the check worked, the inner one whether
  // it found a newer version.
  if (!checked) {
    log::warn(kSupportLogTarget, format_error_log_line(checked.error()));
    status["error"] = checked.error().explanation;
  } else if (checked.value()) {
    const shared::UpdateInfo& info = *checked.value();
    log::info(kSupportLogTarget, "an update is available", {{"version", info.version}});
    shared::notify_update_available(*call.app, info.version);
    status["available"] = true;
    status["version"] = info.version;
    if (info.notes) status["notes"] = *info.notes;
    if (info.published_at) status["publishedAt"] = *info.published_at;
  } else {
    log::debug(kSupportLogTarget, "no update available");
  }
  call.reply.resolve(std::move(status));
}

async::Task<void> install_update(Call& call) {
  AppState& state = call.app->state();
  {
    // Under the gate no server starts between the look at its state and the mark.
    auto acquire = state.attach_gate().acquire();
    // The hold ends with this block, so the gate is free again while the update runs; the mark set
    // by begin_update outlasts it.
    AttachGate::Hold gate = co_await std::move(acquire);
    std::shared_ptr<supervisor::Supervisor> sup = *state.lock_supervisor();
    if (sup && supervisor::is_active(sup->current_state())) reject(record_error(state, shared::server_active_error()));
    if (!state.begin_update()) {
      reject(record_error(state, shared::already_updating_error()));
    }
  }
  log::info(kSupportLogTarget, "installing an update at the user's request");
  auto failed = co_await shared::perform_update(call.app);
  if (!failed) {
    // The application is ending; the call stays unanswered until it has.
    co_await async::sleep_for(std::chrono::hours(24));
    co_return;
  }
  // Without this, another try after the failure would be refused as already updating.
  state.end_update();
  reject(record_error(state, std::move(*failed)));
}

}  // namespace varn::desktop::cmd
