// How the library's own sources reach the system handle inside its public classes, and make
// those classes from a handle they opened. Nothing outside the library includes this.
#pragma once

#include "varn/platform/detail/handle.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace varn::platform::detail {

struct HandleAccess {
  template <class Owner>
  static const Handle& of(const Owner& owner) noexcept {
    return owner.handle_;
  }
  template <class Owner, class... Args>
  static Owner make(Args&&... args) {
    return Owner(std::forward<Args>(args)...);
  }
};

// The descriptor inside one of the library's public classes, still owned by it.
template <class Owner>
int fd_of(const Owner& owner) noexcept {
  return HandleAccess::of(owner).get();
}

// Closes now: 0, or the errno of a failed close (which can mean lost data).
inline int close_reporting(Handle& handle) noexcept {
  const int fd = handle.release();
  if (fd < 0 || ::close(fd) == 0) return 0;
  return errno;
}

}  // namespace varn::platform::detail
