/*
 * Implements the state shared by the back end: the open server, its supervisor, the settings,
 * recent errors and the restores under way. Callers get at shared data through lock-holding
 * accessors, or through the require_ methods, which copy what is needed and turn a missing server
 * into an error. Notices are gathered while the settings are locked and emitted once the lock is
 * released.
 */
#include "app/state.hpp"

#include "notify/notice.hpp"
#include "varn/log/log.hpp"
#include "varn/settings/server_list.hpp"
#include "varn/settings/store.hpp"

namespace varn::desktop {

std::string app_version_text() { return "0.1.0-alpha"; }

VarnError no_server_error() {
  return make_error(ErrorKind::conflict, ErrorComponent::app, "use server")
      .set_message("No server is open", "Open or create a server first, then try again.");
}

AppState::AppState(std::optional<std::filesystem::path> log_dir, settings::Settings settings)
    : AppState(std::move(log_dir), std::move(settings), Options{}) {}

// Without a saver in the options, settings are written by save_settings_recording; a given one
// replaces it for every later persist_settings call.
AppState::AppState(std::optional<std::filesystem::path> log_dir, settings::Settings settings, Options options)
    : log_dir_(std::move(log_dir)),
      check_(options.check_lock_order),
      save_(options.save ? std::move(options.save)
                         : SettingsSaver([](settings::Settings& s) { return settings::save_settings_recording(s); })),
      notices_(options.notices),
      file_manager_(std::move(options.file_manager)),
      outside_(std::move(options.outside)),
      settings_(std::move(settings)) {}

Result<std::shared_ptr<supervisor::Supervisor>> AppState::require_supervisor() {
  // The lock lasts for this statement only; the copied shared pointer keeps the supervisor alive
  // for the caller afterwards.
  std::shared_ptr<supervisor::Supervisor> copy = *lock_supervisor();
  if (!copy) return no_server_error();
  return copy;
}

Result<std::filesystem::path> AppState::require_open_server_dir() {
  // Copied out so that the caller holds a path of its own and no lock, even if the server is
  // closed a moment later.
  std::optional<std::filesystem::path> folder;
  {
    auto open = lock_open_server();
    if (*open) folder = (*open)->folder;
  }
  if (!folder) return no_server_error();
  return std::move(*folder);
}

std::deque<std::string> AppState::recent_errors() { return *lock_recent_errors(); }

void AppState::persist_settings() {
  std::vector<Notice> notices;
  {
    auto settings = lock_settings();
    // Remembered because the save may set a damaged file aside and record the copy in the
    // settings. Only a copy that differs from this one is news; an unchanged path from an earlier
    // save raises no second notice.
    const std::optional<std::filesystem::path> kept_before = settings->set_aside_copy;
    platform::IoStatus failure = save_(*settings);
    if (settings->set_aside_copy && settings->set_aside_copy != kept_before)
      notices.push_back(settings_set_aside_notice(*settings->set_aside_copy));
    if (failure) {
      log::warn("varn_desktop::app", "could not save settings", {{"error", failure->message()}});
      // Tell the user once per run of failures, not on every later change.
      if (!last_save_failed_) notices.push_back(settings_not_saved_notice(failure->message()));
      // Read and written under the settings lock. With saves that fail, fail, succeed and fail,
      // the user is told at the first and the last.
      last_save_failed_ = true;
    } else {
      last_save_failed_ = false;
    }
  }
  // Emitted after the block above has released the settings, so whatever handles a notice does not
  // run under that lock.
  if (notices_)
    for (const Notice& notice : notices) (void)emit_notice(*notices_, notice);
}

void AppState::raise_startup_notice() {
  std::optional<Notice> notice;
  {
    auto settings = lock_settings();
    if (startup_notice_taken_) return;
    // Set even when there is nothing to report, so only the first call can ever raise this notice.
    startup_notice_taken_ = true;
    if (settings->set_aside_copy) notice = settings_set_aside_notice(*settings->set_aside_copy);
  }
  if (notice && notices_) (void)emit_notice(*notices_, *notice);
}

BackupSource AppState::build_backup_source() {
  BackupSource source;
  source.varn_version = app_version_text();
  // Takes the open server before the settings and holds both, so that the id, folder and name
  // belong to the same server. Code that needs both locks must keep this order or risk a deadlock.
  auto open = lock_open_server();
  auto settings = lock_settings();
  if (*open) {
    const OpenServer& server = **open;
    source.server_id = server.id;
    if (const settings::ServerEntry* entry = settings::find_server(*settings, server.folder))
      source.server_name = entry->name;
    source.minecraft_version = server.minecraft_version;
    source.platform = server.platform;
  }
  settings.unlock();
  open.unlock();
  return source;
}

// Ends the restore that begin_restore marked, however the holder's scope is left. A mark without a
// state has nothing to undo.
RestoreMark::~RestoreMark() {
  if (!state_) return;
  std::lock_guard lock(state_->restores_mutex_);
  auto it = state_->restores_.find(folder_);
  if (it != state_->restores_.end()) state_->restores_.erase(it);
}

// Check and insert happen under one lock, so of two callers with the same folder just one gets a
// mark and the other gets none. The restore counts as under way for as long as the returned mark
// lives.
std::optional<RestoreMark> AppState::begin_restore(const std::filesystem::path& folder) {
  std::lock_guard lock(restores_mutex_);
  if (restores_.contains(folder)) return std::nullopt;
  restores_.insert(folder);
  return RestoreMark(this, folder);
}

bool AppState::restore_in_progress(const std::filesystem::path& folder) {
  std::lock_guard lock(restores_mutex_);
  return restores_.contains(folder);
}

bool AppState::any_restore_in_progress() {
  std::lock_guard lock(restores_mutex_);
  return !restores_.empty();
}

VarnError restore_under_way_error(ErrorComponent component, std::string_view operation) {
  return make_error(ErrorKind::conflict, component, operation)
      .set_message("A restore is under way",
                   "VARN is putting this server back from a backup. Try again once the restore has finished.");
}

}  // namespace varn::desktop
