// The one owner of an open system handle (a file descriptor on Linux), closed on destruction.
// The public classes of this library hold one privately and never hand it out; only the
// library's own sources reach inside them (src/io/handle_access_linux.hpp).
#pragma once

#include <utility>

namespace varn::platform::detail {

struct HandleAccess;

class Handle {
 public:
  Handle() = default;
  explicit Handle(int fd) noexcept : fd_(fd) {}
  Handle(Handle&& other) noexcept : fd_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  explicit operator bool() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is held (unreported: close_reporting says whether a close failed) and holds `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace varn::platform::detail
