/*
 * Reads a byte range by position with pread, so the descriptor's own file offset is neither used
 * nor moved.
 */
#include "varn/platform/file_range.hpp"

#include <unistd.h>

#include <cerrno>

namespace varn::platform {

Result<std::string, IoError> read_at(const RegularFile& file, std::uint64_t offset, std::uint64_t length) {
  std::string out;
  out.resize(static_cast<std::size_t>(length));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(file.descriptor(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_os(errno);
    }
    // End of file: a range that reaches past it comes back shorter, not as an error.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace varn::platform
