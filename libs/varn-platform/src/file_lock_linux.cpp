#include "varn/platform/file_lock.hpp"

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

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::move(other.handle_);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  if (!handle_) return;
  ::unlink(path_.c_str());
  handle_.reset();
}

}  // namespace varn::platform
