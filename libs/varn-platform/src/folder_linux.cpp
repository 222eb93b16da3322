/*
 * Keeps a directory open through one descriptor, with -1 meaning none is held. Opening and
 * duplicating each yield a Folder with a descriptor of its own, moves hand it on and leave -1
 * behind, and the destructor closes what remains.
 */
#include "varn/platform/folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace varn::platform {

Result<Folder, IoError> Folder::open(const std::filesystem::path& path) {
  // An empty path means the current folder; open would fail on it with ENOENT.
  const char* p = path.empty() ? "." : path.c_str();
  int fd;
  do {
    fd = ::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::from_os(errno);
  return Folder(fd);
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Folder, IoError> Folder::duplicate() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return IoError::from_os(errno);
  return Folder(fd);
}

Result<void, IoError> Folder::sync() const {
  // Reopened for reading: an O_PATH descriptor cannot be synced itself.
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return IoError::from_os(errno);
  int rc = ::fsync(fd);
  // Saved now because close may overwrite errno.
  int code = errno;
  ::close(fd);
  if (rc != 0) return IoError::from_os(code);
  return {};
}

}  // namespace varn::platform
