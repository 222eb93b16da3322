// An exclusive lock between threads and processes, held through a lock file that exists only
// while the lock is held. Acquiring waits for the current holder. A holder that dies releases
// the lock with it (the file it leaves behind is taken over by the next holder).
#pragma once

#include "varn/platform/detail/handle.hpp"
#include "varn/platform/file_io.hpp"

#include <filesystem>

namespace varn::platform {

class FileLock {
 public:
  // Creates or opens `path` (its folder must exist) and waits until the lock is ours.
  static IoResult<FileLock> acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock and removes the lock file.
  ~FileLock();

 private:
  FileLock(detail::Handle handle, std::filesystem::path path) : handle_(std::move(handle)), path_(std::move(path)) {}
  void release() noexcept;
  detail::Handle handle_;
  std::filesystem::path path_;
};

}  // namespace varn::platform
