#include "varn/platform/file_lock.hpp"

#include "io/handle_access_linux.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <utility>

namespace varn::platform {

namespace {

// Opens `name` in `dir` (made when missing, never through a link) and locks it, waiting or not.
// The previous holder removes the file before it lets go; a lock on a file that is no longer at
// the name guards nothing, so it starts again with the name's current file. Nothing when it
// would have to wait.
IoResult<std::optional<detail::Handle>> lock_at(int dir, const char* name, bool wait) {
  const int open_flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (wait ? 0 : O_NONBLOCK);
  for (;;) {
    int fd;
    do {
      fd = ::openat(dir, name, open_flags, 0644);
    } while (fd < 0 && errno == EINTR);
    detail::Handle handle(fd);
    if (!handle) return IoError::from_os(errno);
    int rc;
    do {
      rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (!wait && errno == EWOULDBLOCK) return std::optional<detail::Handle>();
      return IoError::from_os(errno);
    }
    struct stat held {
    }, current{};
    if (::fstat(fd, &held) == 0 && ::fstatat(dir, name, &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
      return std::optional<detail::Handle>(std::move(handle));
    }
  }
}

}  // namespace

IoResult<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  auto locked = lock_at(AT_FDCWD, path.c_str(), true);
  if (!locked) return std::move(locked).error();
  return FileLock(std::move(*locked.value()), path);
}

IoResult<std::optional<FileLock>> FileLock::try_acquire_at(const Folder& folder, std::string_view name) {
  const std::string file(name);
  auto locked = lock_at(detail::fd_of(folder), file.c_str(), false);
  if (!locked) return std::move(locked).error();
  if (!locked.value()) return std::optional<FileLock>();
  auto kept = folder.duplicate();
  if (!kept) return std::move(kept).error();
  return std::optional<FileLock>(FileLock(std::move(*locked.value()), file, std::move(kept.value())));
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
