/*
 * Creates a file that must not exist yet, writes to it and closes it. The object owns the
 * descriptor, and -1 means it is closed or moved from. Calling close reports a late error that the
 * destructor would drop.
 */
#include "varn/platform/new_file.hpp"

#include "write_whole_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace varn::platform {

Result<NewFile, IoError> NewFile::create_at(const Folder& folder, std::string_view name) {
  std::string plain(name);
  int fd;
  do {
    // O_EXCL makes an existing name fail with EEXIST, even a dangling link.
    fd = ::openat(folder.descriptor(), plain.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::from_os(errno);
  return NewFile(fd);
}

NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, IoError> NewFile::write_all(std::span<const char> bytes) {
  if (auto failed = detail::write_whole(fd_, bytes)) return *failed;
  return {};
}

Result<void, IoError> NewFile::close() {
  int fd = std::exchange(fd_, -1);
  // Linux has already released the descriptor on EINTR, so a retry could close someone else's.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return IoError::from_os(errno);
  return {};
}

}  // namespace varn::platform
