// The safety snapshot of a restore: the server folder as it is, made as any backup is, then
// found listed as it was made. The names it holds tell which live files it could not take.
#include "restore_steps.hpp"

#include "varn/backup/folder.hpp"

#include <algorithm>

namespace varn::backup::detail {
namespace {

// The snapshot's creation has hashed its archive from the file written, read every entry back
// and forced it to disk; reading it all again would prove nothing more. What is left to know is
// that the list of backups finds it under its id, as it was made.
BackupResult<void> check_snapshot_listed(const std::filesystem::path& backups_folder, const Backup& snapshot) {
  auto found = find_backup(backups_folder, snapshot.id);
  if (!found) return found.error();
  if (found.value().sha256 != snapshot.sha256) return BackupError::checksum_mismatch();
  auto file = platform::RegularFile::open(found.value().archive_path, platform::FollowLinks::no);
  if (!file) return BackupError::io(file.error());
  auto size = file.value().size();
  if (!size) return BackupError::io(size.error());
  if (size.value() != snapshot.sizeBytes) return BackupError::checksum_mismatch();
  return {};
}

// The entry names of the safety snapshot, sorted: the files it holds.
BackupResult<std::vector<std::string>> names_held_by(const Backup& snapshot) {
  auto file = platform::RegularFile::open(snapshot.archive_path, platform::FollowLinks::no);
  if (!file) return BackupError::io(file.error());
  auto reader = read_archive(file.value());
  if (!reader) return reader.error();
  std::vector<std::string> held = reader.value().names();
  std::sort(held.begin(), held.end());
  return held;
}

}  // namespace

BackupResult<Backup> take_safety_snapshot(const std::filesystem::path& server_folder,
                                          const std::filesystem::path& backups_folder, const Backup& backup,
                                          const BackupSource& source, ConsistencyControl& control,
                                          const RestoreProgressFn& progress, const RestoreOptions& options) {
  BackupRequest request;
  request.server_folder = server_folder;
  request.backups_folder = backups_folder;
  request.label = "Before restoring " + backup.label;
  request.source = source;
  request.control = &control;
  request.reason = BackupReason::SafetySnapshot;
  request.threads = options.threads;
  request.clock = options.clock;
  request.free_space = options.free_space;
  request.fault = options.snapshot_fault;
  auto forward_snapshot_progress = [&](const BackupProgress& p) {
    if (progress) progress(RestoreStep::takingSafetySnapshot, p);
  };
  auto snapshot = create_backup_archive(request, forward_snapshot_progress);
  if (!snapshot) return BackupError::snapshot_failed(fmt_backup_error(snapshot.error()));
  return snapshot;
}

BackupResult<std::vector<std::string>> check_safety_snapshot(const std::filesystem::path& backups_folder,
                                                             const Backup& snapshot, const RestoreOptions& options) {
  auto verified = check_snapshot_listed(backups_folder, snapshot);
  BackupResult<std::vector<std::string>> held = std::vector<std::string>();
  if (verified) held = names_held_by(snapshot);
  if (!held) verified = held.error();
  if (verified) {
    if (auto fault = fault_at(options, RestorePoint::snapshot_checked)) verified = BackupError::io(*fault);
  }
  if (!verified) {
    return BackupError::snapshot_failed("the snapshot was written but did not verify: " +
                                        fmt_backup_error(verified.error()));
  }
  return held;
}

}  // namespace varn::backup::detail
