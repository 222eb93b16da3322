// AppState: the one object through which commands and background tasks reach the shared
// state of the running application. Each slot has its own lock, taken through lock_*():
//
//   { auto s = state.lock_settings(); s->app.check_for_updates = false; }  // released here
//   co_await state.persist_settings();                                      // never under the lock
//
// Lock order: hold one lock at a time, except open_server first and then settings or
// supervisor. The locks are not re-entrant. With the check on (debug builds, or
// `Options::check_lock_order`) a broken order aborts naming both locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/arrival_order.hpp"
#include "core/attach_gate.hpp"
#include "core/dialog_choices.hpp"
#include "core/error.hpp"
#include "core/folder_claims.hpp"
#include "core/lock_order.hpp"
#include "core/outside.hpp"
#include "core/result.hpp"
#include "notify/notice.hpp"
#include "varn/async/queue.hpp"
#include "varn/async/runtime.hpp"
#include "varn/backup/operation_lock.hpp"
#include "varn/platform/file_io.hpp"
#include "varn/settings/records.hpp"

namespace varn::supervisor {
class Supervisor;
}

namespace varn::desktop {

class EventEmitter;

struct OpenServer {
  std::string id;
  std::filesystem::path folder;
  std::optional<std::string> platform;           // display word of the server's flavour
  std::optional<std::string> minecraft_version;  // absent when none was found
};

// What a backup manifest records about its server.
struct BackupSource {
  std::string server_id;
  std::string server_name;
  std::string varn_version;
  std::optional<std::string> minecraft_version;
  std::optional<std::string> platform;
};

// "0.1.0-alpha": the package version, a hyphen and the build channel.
std::string app_version_text();

inline constexpr std::size_t kRecentErrorLimit = 50;

class AppState;

// A restore of one server folder under way; the folder counts as being restored until the
// mark goes.
class RestoreMark {
 public:
  RestoreMark(RestoreMark&& other) noexcept : state_(std::exchange(other.state_, nullptr)), folder_(other.folder_) {}
  RestoreMark& operator=(RestoreMark&&) = delete;
  RestoreMark(const RestoreMark&) = delete;
  RestoreMark& operator=(const RestoreMark&) = delete;
  ~RestoreMark();

 private:
  friend class AppState;
  RestoreMark(AppState* state, std::filesystem::path folder) : state_(state), folder_(std::move(folder)) {}
  AppState* state_;
  std::filesystem::path folder_;
};

class AppState {
 public:
  // May record in the settings what the save did to the file (a copy set aside).
  using SettingsSaver = std::function<platform::IoStatus(settings::Settings&)>;

  struct Options {
#ifdef NDEBUG
    bool check_lock_order = false;
#else
    bool check_lock_order = true;
#endif
    // Writes the settings file; the real save_settings unless a test replaces it.
    SettingsSaver save;
    // Where the notice about a failed settings save goes; none: no notice.
    EventEmitter* notices = nullptr;
    // The program that shows folders (open_in_explorer); tests put a recorder here.
    std::string file_manager = "xdg-open";
    // The download services and the machine's memory; test programs put stand-ins here.
    Outside outside;
  };

  AppState(std::optional<std::filesystem::path> log_dir, settings::Settings settings);
  AppState(std::optional<std::filesystem::path> log_dir, settings::Settings settings, Options options);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Waits for a write under way to end.
  ~AppState();

  // Set once at start-up; absent when logging failed to start.
  const std::optional<std::filesystem::path>& log_dir() const noexcept { return log_dir_; }

  Locked<std::shared_ptr<supervisor::Supervisor>> lock_supervisor() {
    return {supervisor_mutex_, supervisor_, StateLock::supervisor, check_};
  }
  Locked<settings::Settings> lock_settings() { return {settings_mutex_, settings_, StateLock::settings, check_}; }
  Locked<std::optional<OpenServer>> lock_open_server() {
    return {open_server_mutex_, open_server_, StateLock::open_server, check_};
  }
  Locked<std::deque<std::string>> lock_recent_errors() {
    return {recent_errors_mutex_, recent_errors_, StateLock::recent_errors, check_};
  }

  // A further owner of the open server's supervisor, or the no-server error.
  Result<std::shared_ptr<supervisor::Supervisor>> require_supervisor();
  // A copy of the open server's folder, or the no-server error.
  Result<std::filesystem::path> require_open_server_dir();
  // A copy of the recent errors, newest first.
  std::deque<std::string> recent_errors();

  // Held by whoever checks that no server is active and then opens or starts one.
  AttachGate& attach_gate() noexcept { return attach_gate_; }

  // One server creation per folder at a time.
  FolderClaims& creation_claims() noexcept { return creation_claims_; }

  // How many exits the event bridges have handled (run record cleared and saved), so a
  // close can wait for the stopped server's record to be gone before the program ends.
  void note_run_exit_handled() noexcept { run_exits_handled_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t run_exits_handled() const noexcept { return run_exits_handled_.load(std::memory_order_acquire); }

  // What this run's native dialogs answered (see dialog_choices.hpp).
  DialogChoices& dialog_choices() noexcept { return dialog_choices_; }

  // The number of a call the dispatcher has just been handed: 1, 2, 3, ... in arrival order.
  std::uint64_t number_call() noexcept { return calls_arrived_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The saves and deletions of scheduled tasks, kept in the order their calls arrived.
  ArrivalOrder& schedule_changes() noexcept { return schedule_changes_; }

  // The folder the last open refused as holding no server, as the page named it. Its error
  // offers to show the folder, though it is no open server's: the opener shows it too.
  void note_refused_folder(std::string path);
  bool is_refused_folder(std::string_view path);

  // Marks an update as installing (taken under the attach gate, after the server check):
  // false when one already is. A finished install ends the program and is never cleared.
  bool begin_update() noexcept { return !updating_.exchange(true); }
  void end_update() noexcept { updating_.store(false); }
  bool update_running() const noexcept { return updating_.load(); }
  // One backup, restore, prune or sweep of interrupted backups at a time per server folder.
  backup::OperationLocks& folder_operations() noexcept { return folder_operations_; }

  // Restores under way. Marking and the checks that refuse a start, a backup or a second
  // restore are done while holding the attach gate, so none slips in between.
  std::optional<RestoreMark> begin_restore(const std::filesystem::path& folder);
  bool restore_in_progress(const std::filesystem::path& folder);
  bool any_restore_in_progress();

  // Saves the settings as they are now and returns once a write that holds them is on disk.
  // One writer on the blocking pool copies the settings under their lock and serialises and
  // writes them outside it, so a command that only reads the settings never waits behind a
  // save; saves asked for while a write runs are served by one write after it. A failure is
  // logged (warn "could not save settings") and, once per run of consecutive failures, shown
  // as a danger notice; the caller is not told and the settings in memory keep every change.
  // An unreadable file set aside by the save is named in a notice.
  // Must not be called while holding the settings lock.
  async::Task<void> persist_settings();
  // The same for code that is not a task: waits on the calling thread.
  void persist_settings_blocking();

  // Raises the notice about a settings file that loading set aside, once per run: the first
  // listing of the servers (the list that shows up empty) calls it, when the page listens.
  void raise_startup_notice();

  // Open server, then settings: what a backup of the open server records.
  BackupSource build_backup_source();

  void set_notice_emitter(EventEmitter* emitter) { notices_ = emitter; }
  const std::string& file_manager_program() const noexcept { return file_manager_; }
  const Outside& outside() const noexcept { return outside_; }

 private:
  const std::optional<std::filesystem::path> log_dir_;
  const bool check_;
  SettingsSaver save_;
  EventEmitter* notices_;
  const std::string file_manager_;
  const Outside outside_;
  bool startup_notice_taken_ = false;  // guarded by settings_mutex_

  // The settings writer. Saves are numbered as they are asked for; a write covers every save
  // asked for before it copied the settings.
  struct SaveWaiter {
    std::uint64_t save;
    async::OneshotSender<bool> done;
  };
  // Asks for a save; `waiter` (if any) hears once it is written. Gives the save's number.
  std::uint64_t request_save(std::optional<async::OneshotSender<bool>> waiter);
  void write_settings_until_current();
  std::mutex saves_mutex_;  // never held while taking a lock of the state
  std::condition_variable saves_written_;
  std::uint64_t saves_requested_ = 0;      // guarded by saves_mutex_
  std::uint64_t saves_written_up_to_ = 0;  // guarded by saves_mutex_
  bool writer_running_ = false;            // guarded by saves_mutex_
  std::vector<SaveWaiter> save_waiters_;   // guarded by saves_mutex_
  bool last_save_failed_ = false;          // the writer's own

  std::mutex supervisor_mutex_;
  std::shared_ptr<supervisor::Supervisor> supervisor_;
  std::mutex settings_mutex_;
  settings::Settings settings_;
  std::mutex open_server_mutex_;
  std::optional<OpenServer> open_server_;
  std::mutex recent_errors_mutex_;
  std::deque<std::string> recent_errors_;
  AttachGate attach_gate_;
  FolderClaims creation_claims_;
  std::atomic<std::uint64_t> run_exits_handled_{0};
  DialogChoices dialog_choices_;
  std::atomic<std::uint64_t> calls_arrived_{0};
  ArrivalOrder schedule_changes_;
  std::mutex refused_folder_mutex_;  // a leaf: never held while taking another lock
  std::string refused_folder_;
  std::atomic<bool> updating_{false};
  backup::OperationLocks folder_operations_;
  friend class RestoreMark;
  std::mutex restores_mutex_;  // a leaf: never held while taking another lock
  std::multiset<std::filesystem::path> restores_;
};

}  // namespace varn::desktop
