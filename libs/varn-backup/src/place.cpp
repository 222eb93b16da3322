// A checked archive put in place: its manifest written under a temporary name, then the archive
// and the manifest renamed to their own, so that a run cut short between any two steps leaves
// what the interrupted-backup sweep needs to finish or remove it.
#include "create_steps.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/folder_tree.hpp"

namespace varn::backup::detail {
namespace {

// The manifest on disk under its temporary name.
BackupResult<platform::PendingFile> write_pending_manifest(const Creation& run, const Backup& backup) {
  auto text = write_manifest(backup);
  if (!text) return BackupError::damaged(text.error().message);
  auto manifest = platform::PendingFile::create(run.backups, backup.id + ".json");
  Result<void, platform::IoError> manifest_written;
  if (manifest) {
    manifest_written = manifest.value().write_all(std::string_view(text.value()));
  } else {
    manifest_written = manifest.error();
  }
  if (manifest_written) manifest_written = manifest.value().sync();
  if (auto fault = run.fault(BackupStep::manifest_written)) manifest_written = *fault;
  if (!manifest_written) return BackupError::io(manifest_written.error());
  return std::move(manifest.value());
}

// A rename that failed only in the sync of the folder after it: the file is in place all the same.
bool placed_all_the_same(const Creation& run, const std::string& name, const platform::IoError& error) {
  auto placed = platform::entry_kind_at(run.backups, name);
  if (!placed || placed.value() != platform::ListedKind::regular_file) return false;
  log::warn(kCreateTarget, "the backups folder could not be synced", {{"error", error.message()}});
  return true;
}

}  // namespace

BackupResult<void> put_in_place(const Creation& run, const Backup& backup,
                                std::optional<platform::PendingFile>& pending) {
  const std::string archive_name = backup.id + ".zip";
  const std::string manifest_name = backup.id + ".json";
  auto manifest = write_pending_manifest(run, backup);
  if (!manifest) return manifest.error();

  // Forced to disk, renamed into place, the folder synced.
  Result<void, platform::IoError> renamed;
  if (auto fault = run.fault(BackupStep::archive_renamed)) {
    renamed = *fault;
  } else {
    renamed = pending->commit();
  }
  if (!renamed && !placed_all_the_same(run, archive_name, renamed.error())) return BackupError::io(renamed.error());
  pending.reset();

  Result<void, platform::IoError> described;
  if (auto fault = run.fault(BackupStep::manifest_renamed)) {
    described = *fault;
  } else {
    described = manifest.value().commit();
  }
  if (!described && !placed_all_the_same(run, manifest_name, described.error())) {
    // An archive no manifest describes would never be listed, pruned or swept.
    (void)platform::remove_file_at(run.backups, archive_name);
    return BackupError::io(described.error());
  }
  return {};
}

}  // namespace varn::backup::detail
