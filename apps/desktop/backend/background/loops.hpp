// The two background loops of the open server: scheduled tasks on time, with warnings in
// the game beforehand, and automatic backups by the server's policy. Neither ever returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "background/time.hpp"
#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"
#include "varn/schedule/schedule.hpp"
#include "varn/settings/records.hpp"

namespace varn::desktop::background {

inline constexpr std::chrono::milliseconds kSchedulerTick{15'000};
inline constexpr std::chrono::milliseconds kAutoBackupTick{60'000};

async::Task<void> run_schedule_loop(std::shared_ptr<AppHandle> app, BackgroundTime time);
// Backs the open server up whenever its policy's period has passed since the last automatic
// backup started (every minute it looks).
async::Task<void> run_automatic_backups(std::shared_ptr<AppHandle> app, BackgroundTime time);

// Where a pass's window begins: where the previous pass's ended (`last_now`), so moments that
// passed while its tasks ran are still caught; after a pause longer than two ticks since that
// pass ended (the machine slept, the clock jumped) or a clock set back, one tick before `now`.
schedule::Instant scheduler_window_start(schedule::Instant now, std::optional<schedule::Instant> last_now,
                                         std::optional<schedule::Instant> last_end);

// The period of an interval; none for off.
std::optional<std::uint64_t> backup_period_ms(settings::BackupInterval interval);
// Whether the policy wants an automatic backup at `now_ms`.
bool automatic_backup_due(const settings::BackupPolicy& policy, std::uint64_t now_ms);

}  // namespace varn::desktop::background
