// The one place the application's background work starts: the scheduled-task loop and the
// automatic-backup loop, each once, detached on the runtime, for as long as the process lives,
// and the update check 5 s after start when updates are set up and the user keeps it on.
// The window app's set-up calls it; varn-headless and varn-bridge call it when a test asks.
#pragma once

#include <memory>

#include "background/time.hpp"
#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop::background {

struct BackgroundOptions {
  BackgroundTime time = system_background_time();
};

void start_background_tasks(std::shared_ptr<AppHandle> app, async::Runtime& runtime, BackgroundOptions options = {});

}  // namespace varn::desktop::background
