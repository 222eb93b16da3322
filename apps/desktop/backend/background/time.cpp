/*
 * Builds the real time source for the background loops: the system clock, runtime timers and a
 * time zone.
 */
#include "background/time.hpp"

#include "varn/platform/java_folders.hpp"
#include "varn/schedule/schedule.hpp"

namespace varn::desktop::background {

BackgroundTime system_background_time() {
  BackgroundTime time;
  // The system clock is never destroyed: the pointer owns nothing.
  time.clock = std::shared_ptr<const platform::Clock>(std::shared_ptr<void>(), &platform::system_clock());
  time.sleep = [](std::chrono::milliseconds pause) { return async::sleep_for(pause); };
  const date::time_zone* zone = schedule::machine_zone(platform::process_environment()("TZ"));
  // A null zone from the machine lookup falls back to UTC, so daily times still have a zone.
  time.zone = zone ? zone : schedule::find_zone("UTC");
  return time;
}

}  // namespace varn::desktop::background
