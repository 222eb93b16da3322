// One run of one scheduled task: announce it, then restart the server, back it up or send
// its console command. The scheduler loop and run_schedule_now both run tasks through here.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/log_targets.hpp"
#include "core/result.hpp"
#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"
#include "varn/settings/schedule.hpp"

namespace varn::desktop::shared {

// Runs `task` (a copy; nothing in the settings changes). The `enabled` flag is not looked at.
async::Task<Result<void>> run_scheduled_task(std::shared_ptr<AppHandle> app, settings::ScheduledTask task);

}  // namespace varn::desktop::shared
