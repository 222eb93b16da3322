// Writing a whole buffer to a descriptor at its current position: an interrupted write is
// retried, a write that takes nothing fails with "failed to write whole buffer".
#pragma once

#include "varn/platform/io_error.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>

namespace varn::platform::detail {

inline std::optional<IoError> write_whole(int fd, std::span<const char> bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_os(errno);
    }
    if (n == 0) return IoError::custom(IoErrorKind::other, "failed to write whole buffer");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace varn::platform::detail
