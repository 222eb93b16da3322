// The update routine of the back end: the check for a newer release and its installation, on
// the updater that the application configuration sets up (core/outside.hpp, UpdateService).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop::shared {

inline constexpr const char* kUpdateLogTarget = "varn_desktop::update";

// A newer release as the check reports it.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;  // "2025-03-07 9:30:15.25 +02:00:00"
};

// Whether a newer release exists. Logs nothing, records nothing and raises no notice.
async::Task<Result<std::optional<UpdateInfo>>> run_update_check(AppHandle& app);

// Checks afresh, downloads with "update:progress" events, verifies, emits "update:installing",
// installs, starts the new program and asks the application to end (nothing is returned then).
// On failure, the error for the user (not yet recorded).
async::Task<std::optional<VarnError>> perform_update(std::shared_ptr<AppHandle> app);

// Whether the start-up check runs: updates set up (an https endpoint and a public key that
// reads) and the user's update checks on. The settings lock is taken only after the first test.
bool wants_startup_update_check(AppState& state);

// The start-up check itself: a newer release raises the update-available notice; a failed
// check is one WARN line.
async::Task<void> startup_update_check(std::shared_ptr<AppHandle> app);

}  // namespace varn::desktop::shared
