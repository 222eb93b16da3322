/*
 * Hands out copies of the shared slots and runs the settings writer, a single job on the blocking
 * pool. A save request takes the next number and starts the job when none is running. The job
 * copies the settings, writes the copy, folds back what the save did to the file and wakes whoever
 * waits for a number the copy covers, repeating until no newer number is left. The refused folder
 * and the folders being restored are kept under small mutexes of their own, and a restore mark
 * takes its folder out again when it is destroyed.
 */
#include "core/state.hpp"

#include "core/log_targets.hpp"
#include "core/wording.hpp"
#include "varn/log/log.hpp"
#include "varn/settings/server_list.hpp"
#include "varn/settings/store.hpp"

namespace varn::desktop {

std::string app_version_text() { return "0.1.0-alpha"; }

AppState::AppState(std::optional<std::filesystem::path> log_dir, settings::Settings settings)
    : AppState(std::move(log_dir), std::move(settings), Options{}) {}

// An empty `save` falls back to the real settings writer, so save_ can be called whichever
// constructor was used; calling an empty std::function would throw.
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
  // The slot is locked for this one statement. The copied pointer then keeps the supervisor alive
  // even if the slot is cleared while the caller still works with it.
  std::shared_ptr<supervisor::Supervisor> copy = *lock_supervisor();
  if (!copy) return no_server_error();
  return copy;
}

Result<std::filesystem::path> AppState::require_open_server_dir() {
  std::optional<std::filesystem::path> folder;
  {
    auto open = lock_open_server();
    if (*open) folder = (*open)->folder;
  }
  if (!folder) return no_server_error();
  return std::move(*folder);
}

std::deque<std::string> AppState::recent_errors() { return *lock_recent_errors(); }

// The writer job holds a bare `this`, so the members must outlive it. Waiting on the flag covers a
// job that is queued but has not begun, because request_save sets the flag before posting.
AppState::~AppState() {
  std::unique_lock lock(saves_mutex_);
  saves_written_.wait(lock, [&] { return !writer_running_; });
}

// Make the change to the settings before calling: the number promises a copy taken after this
// point. Numbering and the check of writer_running_ share one lock, so a request either is seen by
// the running writer or finds the flag cleared and starts a new job.
std::uint64_t AppState::request_save(std::optional<async::OneshotSender<bool>> waiter) {
  std::lock_guard lock(saves_mutex_);
  const std::uint64_t save = ++saves_requested_;
  if (waiter) save_waiters_.push_back(SaveWaiter{save, std::move(*waiter)});
  if (!writer_running_) {
    writer_running_ = true;
    // A thread that belongs to no runtime gets the shared one.
    async::Runtime* runtime = async::Runtime::current();
    asio::post((runtime ? *runtime : async::shared_runtime()).blocking_pool(),
               [this] { write_settings_until_current(); });
  }
  return save;
}

void AppState::write_settings_until_current() {
  for (;;) {
    std::uint64_t covers = 0;
    {
      std::lock_guard lock(saves_mutex_);
      // Read before the settings are copied, so the copy holds at least every change up to this
      // number. The other way round, a change made between the two steps could be reported as
      // written though the copy missed it. If saves 1 to 3 are pending, covers is 3; a request 4
      // during the write leads to another pass.
      covers = saves_requested_;
    }
    // Only the copy is made under the settings lock; serialising and writing are not.
    settings::Settings copy = *lock_settings();
    // Kept for comparison, because save_ may alter both fields in the copy.
    const std::optional<std::filesystem::path> kept_before = copy.set_aside_copy;
    const bool unreadable_before = copy.unreadable_file_in_place;
    platform::IoStatus failure;
    // A standard exception becomes an ordinary failure, so the bookkeeping below still runs.
    // Otherwise writer_running_ would stay set, and waiters and the destructor would wait forever.
    try {
      failure = save_(copy);
    } catch (const std::exception& e) {
      failure = platform::IoError::custom(platform::IoErrorKind::other, e.what());
    }
    std::vector<Notice> notices;
    // Just these two fields go back. Others may have changed in memory since the copy was made,
    // and assigning the whole copy would undo those changes.
    if (copy.set_aside_copy != kept_before || (unreadable_before && !copy.unreadable_file_in_place)) {
      // What the save did to the file in place is the state's to know from now on.
      auto settings = lock_settings();
      settings->set_aside_copy = copy.set_aside_copy;
      if (!copy.unreadable_file_in_place) settings->unreadable_file_in_place = false;
    }
    // A path that was already there before this save came from loading or an earlier write, so it
    // is not announced again here.
    if (copy.set_aside_copy && copy.set_aside_copy != kept_before)
      notices.push_back(settings_set_aside_notice(*copy.set_aside_copy));
    if (failure) {
      log::warn(kAppLogTarget, "could not save settings", {{"error", failure->message()}});
      // Tell the user once per run of failures, not on every later change.
      if (!last_save_failed_) notices.push_back(settings_not_saved_notice(failure->message()));
      // Writes that fail, fail, succeed and fail raise the notice at the first and the fourth. No
      // lock is needed for the flag, since one writer runs at a time.
      last_save_failed_ = true;
    } else {
      last_save_failed_ = false;
    }
    if (notices_)
      for (const Notice& notice : notices) (void)emit_notice(*notices_, notice);

    std::lock_guard lock(saves_mutex_);
    // Advances after a failed write too: a waiter learns that the attempt is over, not that it
    // succeeded. Without this a lasting failure would keep the loop retrying without end.
    saves_written_up_to_ = covers;
    std::erase_if(save_waiters_, [&](SaveWaiter& waiter) {
      if (waiter.save > covers) return false;
      waiter.done.send(true);
      return true;
    });
    const bool current = saves_written_up_to_ >= saves_requested_;
    if (current) writer_running_ = false;
    // Under the lock: once it is released the state may be gone.
    saves_written_.notify_all();
    if (current) return;
  }
}

// The received value is ignored, since the writer sends true whatever the outcome of the write.
async::Task<void> AppState::persist_settings() {
  auto [done, written] = async::make_oneshot<bool>();
  request_save(std::move(done));
  (void)co_await written.receive();
}

void AppState::persist_settings_blocking() {
  const std::uint64_t save = request_save(std::nullopt);
  std::unique_lock lock(saves_mutex_);
  // Compares with >= because one write can cover several numbers and pass this one by.
  saves_written_.wait(lock, [&] { return saves_written_up_to_ >= save; });
}

void AppState::raise_startup_notice() {
  std::optional<Notice> notice;
  {
    auto settings = lock_settings();
    if (startup_notice_taken_) return;
    // Set even when there is nothing to announce, so the first call uses up the only chance; the
    // emitter has to be in place by then. The notice is built under the lock but emitted after its
    // release.
    startup_notice_taken_ = true;
    if (settings->set_aside_copy) notice = settings_set_aside_notice(*settings->set_aside_copy);
  }
  if (notice && notices_) (void)emit_notice(*notices_, *notice);
}

BackupSource AppState::build_backup_source() {
  BackupSource source;
  source.varn_version = app_version_text();
  auto open = lock_open_server();
  // Both locks are held together so that the id, folder and name describe the same server. With no
  // server open, just the program version is filled in; a folder missing from the list leaves the
  // name empty.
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

RestoreMark::~RestoreMark() {
  // A moved-from mark has no state and must not end the restore that its successor now stands for.
  // A live mark uses the state's mutex, so it must not outlive the AppState.
  if (!state_) return;
  std::lock_guard lock(state_->restores_mutex_);
  auto it = state_->restores_.find(folder_);
  // Erasing through the iterator removes one entry; erasing by value would remove every equal one
  // from the multiset.
  if (it != state_->restores_.end()) state_->restores_.erase(it);
}

void AppState::note_refused_folder(std::string path) {
  std::lock_guard lock(refused_folder_mutex_);
  refused_folder_ = std::move(path);
}

bool AppState::is_refused_folder(std::string_view path) {
  std::lock_guard lock(refused_folder_mutex_);
  // Empty means that no folder was refused, so an empty path never matches. The comparison is of
  // exact text, against the last refusal only.
  return !refused_folder_.empty() && refused_folder_ == path;
}

std::optional<RestoreMark> AppState::begin_restore(const std::filesystem::path& folder) {
  std::lock_guard lock(restores_mutex_);
  // Checked and inserted under one lock, so two calls for a folder cannot both get a mark. Paths
  // are compared by their parts without asking the disk: "/srv/a" and "/srv/b/../a" count as
  // different folders.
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

}  // namespace varn::desktop
