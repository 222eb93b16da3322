// The driver of a restore, its steps in order; each step is in a file of its own
// (restore_steps.hpp lists them).
#include "varn/backup/restore.hpp"

#include "restore_steps.hpp"
#include "saturating.hpp"

#include "varn/log/log.hpp"

namespace varn::backup {

std::string_view restore_step_wire_name(RestoreStep step) {
  switch (step) {
    case RestoreStep::validatingBackup:
      return "validatingBackup";
    case RestoreStep::takingSafetySnapshot:
      return "takingSafetySnapshot";
    case RestoreStep::verifyingSafetySnapshot:
      return "verifyingSafetySnapshot";
    case RestoreStep::extracting:
      return "extracting";
    case RestoreStep::verifyingRestore:
      return "verifyingRestore";
    case RestoreStep::swappingIntoPlace:
      return "swappingIntoPlace";
  }
  return {};
}

std::uint64_t space_needed_for_restore(std::uint64_t u) {
  // What the unpacked files take, and what a snapshot of as much asks for.
  return detail::saturating_add(u, space_needed_for_backup(u));
}

Result<RestoreOutcome, RestoreError> restore_from_backup(const std::filesystem::path& server_folder,
                                                         const std::filesystem::path& backups_folder,
                                                         const Backup& backup, const BackupSource& source,
                                                         ConsistencyControl& control, const RestoreProgressFn& progress,
                                                         const RestoreOptions& options) {
  auto report = [&](RestoreStep step, BackupPhase phase) {
    if (progress) progress(step, BackupProgress{phase, 0, 0, 0, 0});
  };
  auto fail = [](BackupError error, RestoreStep step, std::optional<Backup> snapshot = std::nullopt) {
    return RestoreError{std::move(error), step, false, std::move(snapshot)};
  };

  // Validating the backup: the server folder there and its server stopped, then the plan.
  auto live = platform::Folder::open(server_folder);
  if (!live) return fail(BackupError::not_a_server_directory(server_folder), RestoreStep::validatingBackup);
  if (control.is_active()) return fail(BackupError::io(detail::still_running()), RestoreStep::validatingBackup);
  report(RestoreStep::validatingBackup, BackupPhase::verifying);
  auto planned = detail::plan_restore(std::move(live.value()), server_folder, backups_folder, backup, options);
  if (!planned) return fail(planned.error(), RestoreStep::validatingBackup);
  const detail::RestorePlan& plan = planned.value();
  // From here on a failure before the swap removes the staging folder.
  auto stop = [&](BackupError error, RestoreStep step, std::optional<Backup> snapshot = std::nullopt) {
    plan.remove_staging();
    return fail(std::move(error), step, std::move(snapshot));
  };

  // Taking the safety snapshot, then verifying it.
  report(RestoreStep::takingSafetySnapshot, BackupPhase::examining);
  auto snapshot = detail::take_safety_snapshot(server_folder, backups_folder, backup, source, control, progress,
                                               options);
  if (!snapshot) return stop(snapshot.error(), RestoreStep::takingSafetySnapshot);
  report(RestoreStep::verifyingSafetySnapshot, BackupPhase::verifying);
  auto held = detail::check_safety_snapshot(backups_folder, snapshot.value(), plan.staging, options);
  if (!held) return stop(held.error(), RestoreStep::verifyingSafetySnapshot);

  detail::Unpacked files;
  {
    // Extracting into the staging folder.
    auto reader = detail::read_archive(plan.archive);
    if (!reader) return stop(reader.error(), RestoreStep::extracting, snapshot.value());
    auto unpacked = detail::extract_to_staging(backup, reader.value(), plan.staging, progress, options);
    if (!unpacked) return stop(unpacked.error(), RestoreStep::extracting, snapshot.value());

    // Verifying the restore: every file arrived.
    report(RestoreStep::verifyingRestore, BackupPhase::verifying);
    auto checked = detail::check_extracted(reader.value(), plan.staging, options);
    if (!checked) return stop(checked.error(), RestoreStep::verifyingRestore, snapshot.value());
    files = std::move(unpacked.value());
    // The reader holds the archive's whole directory: it is let go before the live tree is walked.
  }
  // And what the snapshot lacks is found.
  auto carry = detail::files_to_carry_back(plan.live, plan.staging, files.top_level, held.value());
  if (!carry) return stop(carry.error(), RestoreStep::verifyingRestore, snapshot.value());

  // Swapping into place; the old items are then only garbage.
  report(RestoreStep::swappingIntoPlace, BackupPhase::archiving);
  const detail::SwapRecord record{backup.label, files.top_level, carry.value()};
  if (auto swapped = detail::swap_into_place(plan, record, control, options); !swapped) {
    RestoreError error = fail(swapped.error().error, RestoreStep::swappingIntoPlace, snapshot.value());
    error.server_modified = swapped.error().server_modified;
    return error;
  }
  detail::discard_replaced(plan, options);
  plan.remove_staging();

  log::info(detail::kRestoreTarget, "restore complete",
            {{"backup", backup.id},
             {"snapshot", snapshot.value().id},
             {"files", files.files},
             {"kept", carry.value().size()}});
  RestoreOutcome outcome;
  outcome.restored = backup;
  outcome.safety_snapshot = snapshot.value();
  outcome.files_restored = files.files;
  outcome.replaced = files.top_level;
  return outcome;
}

}  // namespace varn::backup
