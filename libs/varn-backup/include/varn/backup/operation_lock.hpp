// One operation at a time per server folder: creating a backup, restoring, pruning and the
// sweep of interrupted backups each hold the folder's lock while they run. The application
// owns one OperationLocks for all folders; a second operation on a folder either waits for
// the lock or is told the folder is busy.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace varn::backup {

class OperationLocks;

// Held while an operation runs; released when it goes away.
class FolderLock {
 public:
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  friend class OperationLocks;
  FolderLock(OperationLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
  void release() noexcept;
  OperationLocks* owner_;
  std::string key_;
};

class OperationLocks {
 public:
  // Waits until no other operation holds the folder.
  FolderLock lock(const std::filesystem::path& server_folder);
  // Nothing when another operation holds the folder.
  std::optional<FolderLock> try_lock(const std::filesystem::path& server_folder);

 private:
  friend class FolderLock;
  // The folder's real path when it resolves, so two spellings of one folder share a lock.
  static std::string key_of(const std::filesystem::path& server_folder);
  void unlock(const std::string& key);
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> held_;
};

}  // namespace varn::backup
