// A lower soft limit on open files for part of a test, as a desktop session may start a program
// with: what a piece of work holds open at once shows as a failure ("Too many open files").
#pragma once

#include <sys/resource.h>

namespace varn::test_support {

class ScopedOpenFileLimit {
 public:
  explicit ScopedOpenFileLimit(rlim_t soft) {
    held_ = ::getrlimit(RLIMIT_NOFILE, &before_) == 0;
    rlimit lower = before_;
    lower.rlim_cur = soft;
    held_ = held_ && ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
  }
  ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
  ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;
  ~ScopedOpenFileLimit() {
    if (held_) ::setrlimit(RLIMIT_NOFILE, &before_);
  }

  // Whether the lower limit is in force.
  bool held() const noexcept { return held_; }

 private:
  rlimit before_{};
  bool held_ = false;
};

}  // namespace varn::test_support
