// An exclusive lock between threads and processes, held through a lock file that exists only
// while the lock is held. Acquiring waits for the current holder, or with try_acquire_at does
// not wait. A holder that dies releases the lock with it (the file it leaves behind is taken
// over by the next holder).
#pragma once

#include "varn/platform/detail/handle.hpp"
#include "varn/platform/file_io.hpp"
#include "varn/platform/folder.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace varn::platform {

class FileLock {
 public:
  // Creates or opens `path` (its folder must exist) and waits until the lock is ours.
  static IoResult<FileLock> acquire(const std::filesystem::path& path);
  // Creates or opens the file `name` in `folder` and takes the lock if no one holds it: nothing
  // when someone does. What stands at the name and is no regular file is never opened nor
  // followed: a link, a named pipe, a socket or an empty folder is taken away first, anything
  // else (a folder with something in it, a device) is refused with kind not_regular_file.
  static IoResult<std::optional<FileLock>> try_acquire_at(const Folder& folder, std::string_view name);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock and removes the lock file.
  ~FileLock();

 private:
  FileLock(detail::Handle handle, std::filesystem::path path, std::optional<Folder> folder = std::nullopt)
      : handle_(std::move(handle)), path_(std::move(path)), folder_(std::move(folder)) {}
  void release() noexcept;
  detail::Handle handle_;
  std::filesystem::path path_;  // relative to folder_ when there is one
  std::optional<Folder> folder_;
};

}  // namespace varn::platform
