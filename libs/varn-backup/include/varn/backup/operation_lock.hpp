// One operation at a time per server folder: creating a backup, restoring, pruning and the
// sweep of interrupted backups each hold the folder's lock while they run. The application
// owns one OperationLocks for all folders; a second operation on a folder either waits for
// the lock or is told the folder is busy. Against other processes the holder also takes an
// advisory lock on a file in the folder's backups folder, which another program on the same
// folder finds taken. A server folder is held that way through hold_server_folder
// (held_folder.hpp), which also settles what an earlier run left part-way.
#pragma once

#include "varn/backup/error.hpp"
#include "varn/platform/file_lock.hpp"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varn::backup {

// The file in the backups folder that other processes find locked.
inline constexpr std::string_view BACKUPS_LOCK_NAME = ".lock";

class OperationLocks;

// Held while an operation runs; released when it goes away.
class FolderLock {
 public:
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // Holds the folder against other processes too, until this lock goes: false when another
  // process holds it. The backups folder is made when it is missing; a link in its place is
  // refused (as the backups folder's own error), never followed. What stands at the lock file's
  // name and is no lock file is taken away when that loses nothing (a link, unfollowed, a named
  // pipe, a socket, an empty folder), else refused (lock_unusable): an unusable lock file never
  // means no lock. Only a file system without locks lets the operation go on unguarded (logged).
  BackupResult<bool> hold_across_processes(const std::filesystem::path& backups_folder);

 private:
  friend class OperationLocks;
  FolderLock(OperationLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
  void release() noexcept;
  OperationLocks* owner_;
  std::string key_;
  std::optional<platform::FileLock> across_;
};

class OperationLocks {
 public:
  // Waits until no other operation holds the folder.
  FolderLock lock(const std::filesystem::path& server_folder);
  // Nothing when another operation holds the folder.
  std::optional<FolderLock> try_lock(const std::filesystem::path& server_folder);
  // The same, and when nothing is returned `wake` is kept and called once at the next release
  // of any folder (under this object's lock: it must only signal), so that an asynchronous
  // task can wait for the lock without holding a thread. The caller counts as waiting until
  // it takes the lock or calls stop_waiting.
  std::optional<FolderLock> try_lock_or_wake(const std::filesystem::path& server_folder, std::function<void()> wake);
  void stop_waiting();
  // How many operations wait for a folder's lock now.
  std::size_t waiting();

 private:
  friend class FolderLock;
  // The folder's real path when it resolves, so two spellings of one folder share a lock.
  static std::string key_of(const std::filesystem::path& server_folder);
  void unlock(const std::string& key);
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> held_;
  std::vector<std::function<void()>> wakes_;
  std::size_t waiting_ = 0;  // blocked in lock(), or between a refused try_lock_or_wake and its end
};

}  // namespace varn::backup
