/*
 * Backs up the open server whenever its policy's period has run out. The loop sleeps one tick and
 * then runs a pass, which looks up the open folder, tests the policy, stamps the start time, saves
 * the settings and only then makes the backup. The settings lock is taken in short blocks and
 * released before each wait.
 */
#include "background/loops.hpp"

#include "core/log_targets.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "shared/backups/runner.hpp"
#include "shared/backups/wording.hpp"
#include "varn/log/log.hpp"
#include "varn/settings/server_list.hpp"

namespace varn::desktop::background {

namespace {

// One pass: back the open server up when its policy says one is due. The stamp is saved
// before the backup starts, so a failed one is tried again a full period later.
async::Task<void> automatic_backup_pass(std::shared_ptr<AppHandle> app, const BackgroundTime& time) {
  AppState& state = app->state();
  auto folder = state.require_open_server_dir();
  if (!folder) co_return;
  {
    auto s = state.lock_settings();
    const settings::ServerEntry* entry = settings::find_server(*s, *folder);
    if (!entry || !automatic_backup_due(entry->backup, platform::now_unix_ms(*time.clock))) co_return;
  }
  {
    auto s = state.lock_settings();
    settings::touch_server(*s, *folder, *time.clock).backup.last_automatic_ms = platform::now_unix_ms(*time.clock);
  }
  auto saving = state.persist_settings();
  co_await std::move(saving);
  log::info(kBackupsLogTarget, "running an automatic backup");
  auto backing_up = shared::perform_backup(app, std::string(shared::kAutomaticBackupLabel),
                                           backup::BackupReason::Scheduled);
  auto made = co_await std::move(backing_up);
  // A failed backup is logged and ends the pass normally; the stamp stays as it is.
  if (!made) log::warn(kBackupsLogTarget, format_error_log_line(made.error()));
}

}  // namespace

// Periods are in milliseconds: six hours are 6 × 3,600,000 = 21,600,000.
std::optional<std::uint64_t> backup_period_ms(settings::BackupInterval interval) {
  switch (interval) {
    case settings::BackupInterval::off:
      return std::nullopt;
    case settings::BackupInterval::every_six_hours:
      return 21'600'000;
    case settings::BackupInterval::every_twelve_hours:
      return 43'200'000;
    case settings::BackupInterval::daily:
      return 86'400'000;
  }
  return std::nullopt;
}

bool automatic_backup_due(const settings::BackupPolicy& policy, std::uint64_t now_ms) {
  auto period = backup_period_ms(policy.interval);
  if (!period) return false;
  // A policy that is switched on but has no automatic backup yet is due at once.
  if (!policy.last_automatic_ms) return true;
  // A stamp later than the clock counts as no time passed, as the unsigned subtraction would
  // otherwise wrap to a huge number. With a six-hour period and a stamp of 1,000,000, the backup
  // falls due at 22,600,000 exactly.
  const std::uint64_t elapsed = now_ms > *policy.last_automatic_ms ? now_ms - *policy.last_automatic_ms : 0;
  return elapsed >= *period;
}

async::Task<void> run_automatic_backups(std::shared_ptr<AppHandle> app, BackgroundTime time) {
  for (;;) {
    auto pause = time.sleep(kAutoBackupTick);
    co_await std::move(pause);
    try {
      auto pass = automatic_backup_pass(app, time);
      co_await std::move(pass);
    } catch (const std::exception& e) {
      log::error(kBackupsLogTarget, "an automatic backup pass failed", {{"error", error_chain_text(e)}});
    }
  }
}

}  // namespace varn::desktop::background
