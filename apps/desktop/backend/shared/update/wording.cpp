/*
 * Turns update states into the words the user reads: why a build has no working updates, the
 * errors for failures and refusals, and the notice of a new version. The functions keep no state.
 * Those that take the configuration judge it through the endpoint helpers, and the not-set-up
 * error takes its body from the same explanation that can be shown alone.
 */
#include "shared/update/wording.hpp"

#include "shared/update/update_endpoints.hpp"

namespace varn::desktop::shared {

std::optional<std::string> explain_updates_unavailable(const json::Value& configuration) {
  if (updates_configured(configuration)) return std::nullopt;
  // An https endpoint without a usable key is a build whose updates were never set up.
  if (read_update_endpoints(configuration).empty() || has_secure_update_endpoint(configuration))
    return "This build has no update server configured, so VARN cannot check for updates. You will be sent new "
           "versions directly.";
  // Reached when endpoints are listed but none begins with https, for example a single http one;
  // an empty list has already returned above.
  return "This build's update server is not a secure (https) address, so update checking has been switched off. "
         "Updates decide what VARN downloads and runs, so VARN will not fetch that over an insecure connection.";
}

// The fallback text is used only when the configuration turns out to be set up, because the
// explanation is then empty.
VarnError updates_not_set_up_error(const json::Value& configuration) {
  return make_error(ErrorKind::unsupported, ErrorComponent::updater, "check for updates")
      .set_message("Updates aren't set up for this build",
                   explain_updates_unavailable(configuration).value_or("No update server is configured."));
}

// The body promises an unchanged installation, so use this only for failures where that promise
// holds; the cause goes into the technical text.
VarnError update_failed_error(std::string_view technical) {
  return make_error(ErrorKind::internal, ErrorComponent::updater, "install update")
      .set_message("VARN couldn't update",
                   "Your existing installation has not been changed, and everything — your servers, settings and "
                   "backups — is exactly as it was. You can carry on using this version and try again later.")
      .set_technical_text(technical)
      .add_action(Remedy::retry)
      .add_action(Remedy::showDetails);
}

VarnError update_checker_not_started_error(std::string_view technical) {
  return make_error(ErrorKind::internal, ErrorComponent::updater, "check for updates")
      .set_message("VARN couldn't check for updates", "The update checker could not be started.")
      .set_technical_text(technical)
      .add_action(Remedy::showDetails);
}

// Unlike a checker that could not be started, this is a network failure, so it also offers a
// retry.
VarnError update_server_unreachable_error(std::string_view technical) {
  return make_error(ErrorKind::network, ErrorComponent::updater, "check for updates")
      .set_message("VARN couldn't check for updates",
                   "The update server could not be reached. This does not affect your server — VARN will try "
                   "again next time it starts.")
      .set_technical_text(technical)
      .add_action(Remedy::retry)
      .add_action(Remedy::showDetails);
}

VarnError already_updating_error() {
  return make_error(ErrorKind::conflict, ErrorComponent::updater, "install update")
      .set_message("VARN is already updating",
                   "An update is being installed. VARN restarts by itself when it is done.");
}

VarnError already_up_to_date_error() {
  return make_error(ErrorKind::conflict, ErrorComponent::updater, "install update")
      .set_message("VARN is already up to date", "There is no newer version to install.");
}

VarnError server_active_error() {
  return make_error(ErrorKind::conflict, ErrorComponent::updater, "install update")
      .set_message("Stop your server before updating",
                   "Updating restarts VARN, which would stop the server without giving Minecraft a chance to save. "
                   "Stop it first, then update.")
      .add_action(Remedy::stopServer);
}

// The refused action is the start, not the update, so component and operation name the supervisor
// and the server start.
VarnError updating_start_refusal() {
  return make_error(ErrorKind::conflict, ErrorComponent::supervisor, "start server")
      .set_message("VARN is updating",
                   "VARN is installing an update and restarts in a moment. Start your server after the restart.");
}

Notice update_available_notice(std::string_view version) {
  // The view is copied into a string because a literal and a string_view cannot be joined with +;
  // 1.4.0 gives "VARN 1.4.0 is available".
  return Notice{NoticeTone::success, "VARN " + std::string(version) + " is available",
                "Open Settings to see what's new and install it."};
}

}  // namespace varn::desktop::shared
