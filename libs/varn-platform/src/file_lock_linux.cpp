#include "varn/platform/file_lock.hpp"

#include "handle_access_linux.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <utility>

namespace varn::platform {

IoResult<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  for (;;) {
    detail::Handle handle(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!handle) return IoError::from_os(errno);
    const int fd = handle.get();
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return IoError::from_os(errno);
    // The previous holder removes the file before it lets go; a lock on a file that is no
    // longer at the path guards nothing, so start again with the path's current file.
    struct stat held {
    }, current{};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
        held.st_ino == current.st_ino) {
      return FileLock(std::move(handle), path);
    }
  }
}

IoResult<std::optional<FileLock>> FileLock::try_acquire_at(const Folder& folder, std::string_view name) {
  const int dir = detail::fd_of(folder);
  const std::string file(name);
  for (;;) {
    int fd;
    do {
      fd = ::openat(dir, file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    } while (fd < 0 && errno == EINTR);
    detail::Handle handle(fd);
    if (!handle) return IoError::from_os(errno);
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return std::optional<FileLock>();
      return IoError::from_os(errno);
    }
    struct stat held {
    }, current{};
    if (::fstat(fd, &held) == 0 && ::fstatat(dir, file.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
      auto kept = folder.duplicate();
      if (!kept) return std::move(kept).error();
      return std::optional<FileLock>(FileLock(std::move(handle), file, std::move(kept.value())));
    }
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::move(other.handle_);
    path_ = std::move(other.path_);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  if (!handle_) return;
  // Removed before it is let go: a process waiting on this file finds it gone and starts over.
  ::unlinkat(folder_ ? detail::fd_of(*folder_) : AT_FDCWD, path_.c_str(), 0);
  handle_.reset();
}

}  // namespace varn::platform
