/*
 * Wraps the system calls on a bare descriptor, which stays owned by the caller, and turns errno
 * into an IoError. Reads, writes and truncation start again after EINTR. The positional calls loop
 * over partial transfers, while read_some returns after one successful read.
 */
#include "descriptor_io_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace varn::platform::detail {

Result<std::size_t, IoError> read_some(int fd, std::span<std::byte> buffer) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return IoError::from_os(errno);
  }
}

Result<std::size_t, IoError> read_at(int fd, std::uint64_t offset, std::span<std::byte> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    // Continues behind what has arrived: for 10 bytes at offset 100, a first read of 4 is followed
    // by one for 6 at 104.
    const ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_os(errno);
    }
    // The end of the file; got then tells the caller how much of the buffer is valid.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::uint64_t, IoError> size_of(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return IoError::from_os(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

Result<void, IoError> sync(int fd) {
  if (::fsync(fd) != 0) return IoError::from_os(errno);
  return {};
}

Result<void, IoError> write_all_at(int fd, std::uint64_t offset, std::span<const std::byte> bytes) {
  const std::byte* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::pwrite(fd, p, left, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_os(errno);
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) return IoError::custom(IoErrorKind::other, "failed to write whole buffer");
    p += n;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, IoError> truncate(int fd, std::uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return IoError::from_os(errno);
  }
  return {};
}

Result<int, IoError> duplicate(int fd) {
  // The close-on-exec flag is not inherited by a duplicate, so it is set in the same step.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return IoError::from_os(errno);
  return copy;
}

}  // namespace varn::platform::detail
