/*
 * Serialises work on server folders within this process through a set of held folder keys, and
 * between processes through a lock file in the backups folder. OperationLocks hands out a
 * FolderLock either by blocking, by trying once, or by trying and leaving a callback for a later
 * unlock. The FolderLock then owns its key until it is released or destroyed, and can take the
 * lock file as well. It keeps a bare pointer to its OperationLocks, which must outlive it.
 */
#include "varn/backup/operation_lock.hpp"

#include "backups_folder.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/folder_tree.hpp"
#include "varn/platform/paths.hpp"

#include <cerrno>
#include <utility>

namespace varn::backup {

namespace {
constexpr std::string_view kTarget = "varn_backup";
}  // namespace

FolderLock::FolderLock(FolderLock&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)), across_(std::move(other.across_)) {
  // A moved-from optional stays engaged, and would make hold_across_processes on `other` report a
  // lock it no longer has.
  other.across_.reset();
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
    across_ = std::move(other.across_);
    other.across_.reset();
  }
  return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() noexcept {
  // The other processes' lock goes first: this process's next holder takes it again.
  across_.reset();
  if (owner_) std::exchange(owner_, nullptr)->unlock(key_);
}

BackupResult<bool> FolderLock::hold_across_processes(const std::filesystem::path& backups_folder) {
  if (across_) return true;
  auto folder = platform::open_or_make_folder(backups_folder);
  if (!folder) return detail::backups_folder_error(backups_folder, folder.error());
  auto taken = platform::FileLock::try_acquire_at(folder.value(), BACKUPS_LOCK_NAME);
  if (!taken) {
    // Success with across_ still empty: only this process's own lock then protects the folder.
    if (taken.error().os_code() == ENOLCK) {
      log::warn(kTarget, "the backups folder's file system has no locks; going on without one",
                {{"folder", backups_folder}});
      return true;
    }
    return BackupError::lock_unusable(backups_folder / BACKUPS_LOCK_NAME, taken.error());
  }
  if (!taken.value()) return false;
  across_.emplace(std::move(*taken.value()));
  return true;
}

std::string OperationLocks::key_of(const std::filesystem::path& server_folder) {
  // Different spellings of one folder must give one key. The fallback works on the text alone:
  // "/srv/a/../b" becomes "/srv/b", with links unresolved.
  if (auto real = platform::canonical_path(server_folder)) return real->string();
  std::error_code error;
  auto absolute = std::filesystem::absolute(server_folder, error);
  return (error ? server_folder : absolute).lexically_normal().string();
}

FolderLock OperationLocks::lock(const std::filesystem::path& server_folder) {
  std::string key = key_of(server_folder);
  std::unique_lock guard(mutex_);
  ++waiting_;
  released_.wait(guard, [&] { return !held_.contains(key); });
  --waiting_;
  held_.insert(key);
  return FolderLock(this, key);
}

std::optional<FolderLock> OperationLocks::try_lock(const std::filesystem::path& server_folder) {
  std::string key = key_of(server_folder);
  std::lock_guard guard(mutex_);
  if (!held_.insert(key).second) return std::nullopt;
  return FolderLock(this, key);
}

std::optional<FolderLock> OperationLocks::try_lock_or_wake(const std::filesystem::path& server_folder,
                                                           std::function<void()> wake) {
  std::string key = key_of(server_folder);
  std::lock_guard guard(mutex_);
  if (held_.insert(key).second) return FolderLock(this, key);
  // Wakes are not tied to a key: the next unlock of whichever folder runs and drops them, so a
  // woken caller has to try again.
  wakes_.push_back(std::move(wake));
  ++waiting_;
  return std::nullopt;
}

void OperationLocks::stop_waiting() {
  std::lock_guard guard(mutex_);
  if (waiting_ > 0) --waiting_;
}

std::size_t OperationLocks::waiting() {
  std::lock_guard guard(mutex_);
  return waiting_;
}

void OperationLocks::unlock(const std::string& key) {
  {
    std::lock_guard guard(mutex_);
    held_.erase(key);
    // These run with mutex_ held, so a wake must not call back into this object.
    for (auto& wake : wakes_) wake();
    wakes_.clear();
  }
  // Waiters for different folders share released_; waking just one could pick a waiter whose key
  // is still held.
  released_.notify_all();
}

}  // namespace varn::backup
