// Where the background loops read the time and how they pause. The application uses the
// wall clock, real timers and the machine's zone; tests put a simulated day here, so the
// loops run a day's passes in seconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <date/tz.h>

#include "varn/async/runtime.hpp"
#include "varn/platform/clock.hpp"

namespace varn::desktop::background {

struct BackgroundTime {
  using Sleep = std::function<async::Task<void>(std::chrono::milliseconds)>;

  std::shared_ptr<const platform::Clock> clock;  // the wall clock
  Sleep sleep;                                   // pauses the calling task
  const date::time_zone* zone = nullptr;         // the zone daily times are read in
};

// The system clock, asio timers and the zone the TZ variable names (else the system's).
BackgroundTime system_background_time();

}  // namespace varn::desktop::background
