/*
 * Thin wrappers over descriptor system calls that turn errno into an IoError at once; they borrow
 * the descriptor, never close it and keep no state.
 */
#include "varn/platform/descriptor_io.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace varn::platform {

Result<std::size_t, IoError> read_some(int descriptor, std::span<std::byte> buffer) {
  for (;;) {
    ssize_t n = ::read(descriptor, buffer.data(), buffer.size());
    // A short count is returned as it is; 0 means the end, or an empty buffer.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return IoError::from_os(errno);
  }
}

Result<std::uint64_t, IoError> descriptor_size(int descriptor) {
  struct stat info;
  if (::fstat(descriptor, &info) != 0) return IoError::from_os(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

Result<void, IoError> sync_descriptor(int descriptor) {
  if (::fsync(descriptor) != 0) return IoError::from_os(errno);
  return {};
}

// Pointer, offset and remainder advance together after a partial write: 10 bytes at offset 100
// with 4 taken leave 6 for offset 104. Empty input succeeds without a system call.
Result<void, IoError> write_all_at(int descriptor, std::uint64_t offset, std::span<const std::byte> bytes) {
  const std::byte* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::pwrite(descriptor, p, left, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_os(errno);
    }
    // Without this exit, a write that makes no progress would loop for ever.
    if (n == 0) return IoError::custom(IoErrorKind::other, "failed to write whole buffer");
    p += n;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, IoError> truncate_descriptor(int descriptor, std::uint64_t size) {
  // The size is absolute, so repeating an interrupted call is harmless.
  while (::ftruncate(descriptor, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return IoError::from_os(errno);
  }
  return {};
}

}  // namespace varn::platform
