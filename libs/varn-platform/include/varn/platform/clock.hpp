// The wall clock and this process's identity, injectable so that time stamps and
// identifiers can be tested.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace varn::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The system's wall clock.
const Clock& system_clock();

// A clock that reads what it was last set to (tests).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = {}) : now_(start.time_since_epoch().count()) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now_.load()));
  }
  void set(std::chrono::system_clock::time_point t) { now_ = t.time_since_epoch().count(); }
  void set_unix_ms(std::int64_t ms) { set(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms))); }
  void advance(std::chrono::system_clock::duration d) { now_ += d.count(); }

 private:
  std::atomic<std::chrono::system_clock::rep> now_;
};

enum class TimeStampPrecision { seconds, microseconds };

// The instant as ISO 8601 UTC text, its fraction cut: "2026-03-01T18:04:09Z", or with
// microseconds "2026-03-01T18:04:09.123456Z" (the log's stamps).
std::string utc_time_stamp(std::chrono::system_clock::time_point t, TimeStampPrecision precision);

// Milliseconds since the Unix epoch; 0 for an instant before it.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);
inline std::uint64_t now_unix_ms(const Clock& clock = system_clock()) { return unix_ms(clock.now()); }

// This process's id.
std::uint32_t current_process_id();

}  // namespace varn::platform
