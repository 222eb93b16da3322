#include "varn/platform/open_file_limit.hpp"

#include "open_file_limit_linux.hpp"

#include <atomic>

namespace varn::platform {
namespace {

// Written once at start, before other threads; read when a program is started.
std::atomic<bool> g_raised{false};
rlimit g_at_start{};

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  g_at_start = limit;
  g_raised.store(true, std::memory_order_release);
}

namespace detail {

std::optional<rlimit> open_file_limit_at_start() {
  if (!g_raised.load(std::memory_order_acquire)) return std::nullopt;
  return g_at_start;
}

}  // namespace detail
}  // namespace varn::platform
