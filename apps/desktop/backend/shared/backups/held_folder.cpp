/*
 * Takes hold of a server folder in two steps: first this program's operation lock, awaited without
 * blocking a thread, then the hold on disk, which consumes that lock and can find the folder held
 * elsewhere. A start takes another path: it looks for a standing restore record first and only
 * tries the lock, on the blocking pool.
 */
#include "shared/backups/held_folder.hpp"

#include <asio/this_coro.hpp>
#include <memory>
#include <utility>
#include <variant>

#include "core/log_targets.hpp"
#include "core/state.hpp"
#include "notify/notice.hpp"
#include "shared/backups/wording.hpp"
#include "varn/async/waker.hpp"
#include "varn/backup/restore.hpp"
#include "varn/log/log.hpp"

namespace varn::desktop::shared {

namespace {

using Held = varn::Result<backup::HeldFolder, backup::FolderRefusal>;

// What holding the folder answered, a refusal logged as every holder logs it.
Held logged(Held held) {
  if (held) return held;
  if (const auto* error = std::get_if<backup::BackupError>(&held.error())) {
    log::warn(kBackupsLogTarget, "could not lock the backups folder", {{"error", backup::fmt_backup_error(*error)}});
  } else {
    log::info(kBackupsLogTarget, "another program is backing up or restoring this server");
  }
  return held;
}

}  // namespace

async::Task<std::optional<backup::FolderLock>> lock_folder(AppState& state, const std::filesystem::path& folder) {
  auto executor = co_await asio::this_coro::executor;
  backup::OperationLocks& locks = state.folder_operations();
  for (;;) {
    // Each round gets a fresh waker, shared with the callback so that a late wake-up still has
    // something to notify.
    auto wake = std::make_shared<async::Waker>(executor);
    if (auto held = locks.try_lock_or_wake(folder, [wake] { wake->notify(); })) co_return std::move(held);
    co_await wake->wait();
    // Being woken does not hand over the lock: another waiter may take it first, so the loop tries
    // again.
    locks.stop_waiting();
  }
}

Held hold_server_folder(AppHandle& app, backup::FolderLock lock, const std::filesystem::path& server_folder,
                        backup::HoldFor who) {
  Held held = logged(backup::hold_server_folder(std::move(lock), server_folder, server_folder / "backups", who));
  if (!held) return held;
  for (const backup::InterruptedRestore& restore : held.value().settled) {
    // A backup skips only the unsettled entries here; other restores settled by the same hold
    // still raise their notices.
    if (restore.settled == backup::SwapSettled::unsettled && who != backup::HoldFor::open) continue;
    (void)emit_notice(app.emitter(), interrupted_restore_notice(restore));
  }
  return held;
}

async::Task<std::optional<VarnError>> start_refusal_on_disk(AppState& state, std::filesystem::path folder) {
  // Captures the state by reference, so it must outlive the blocking run; the folder is copied.
  auto look = [&state, folder]() -> std::optional<VarnError> {
    auto standing = backup::standing_restore(folder, folder / "backups");
    if (!standing) return std::nullopt;
    // Its record also stands while another window is in the middle of its swap.
    if (auto taken = state.folder_operations().try_lock(folder)) {
      auto held = logged(
          backup::hold_server_folder(std::move(*taken), folder, folder / "backups", backup::HoldFor::start));
      // Only a folder held elsewhere changes the wording. Whatever else the hold answers, and also
      // when the lock is already taken, the start is refused on the record read above.
      if (!held && std::holds_alternative<backup::HeldElsewhere>(held.error()))
        return working_elsewhere_error(ErrorComponent::supervisor, "start server");
    }
    return start_on_part_way_folder_error(*standing);
  };
  co_return co_await async::run_blocking(std::move(look));
}

}  // namespace varn::desktop::shared
