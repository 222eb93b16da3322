/*
 * Closes the descriptor held, if any, before taking over another.
 */
#include "varn/platform/detail/handle.hpp"

#include <unistd.h>

namespace varn::platform::detail {

void Handle::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace varn::platform::detail
