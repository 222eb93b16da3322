/*
 * Supplies one shared clock backed by the system time, the conversion of a time point to Unix
 * milliseconds, and the process id.
 */
#include "varn/platform/clock.hpp"

#include <unistd.h>

namespace varn::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Times before 1970 become 0, since a negative count cast to unsigned would wrap to a huge
  // value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace varn::platform
