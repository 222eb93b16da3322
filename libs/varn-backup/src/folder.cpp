/*
 * Finds, deletes and thins out the backups of a folder, and settles what a creation that was cut
 * short left there. A backup counts as one only when a readable .json manifest and a regular .zip
 * file of the same stem stand side by side. scan_backups applies that rule, and finding and
 * pruning both start from its list, so neither sees half a backup. remove_interrupted works on the
 * raw listing instead, first finishing the backups that lack only their manifest's rename, then
 * removing the leftovers.
 */
#include "varn/backup/folder.hpp"
#include "varn/backup/create.hpp"

#include "backups_folder.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/folder.hpp"
#include "varn/platform/folder_listing.hpp"
#include "varn/platform/folder_tree.hpp"
#include "varn/platform/regular_file.hpp"

#include <algorithm>
#include <set>

namespace varn::backup {
namespace {

constexpr std::string_view kTarget = "varn_backup";
// The limit given to each manifest read: 1 << 20 is 1,048,576 bytes.
constexpr std::uint64_t kManifestCap = 1u << 20;

Result<platform::Folder, platform::IoError> open_backups(const std::filesystem::path& path) {
  return detail::open_no_link_folder(path);
}

bool has_extension(std::string_view name, std::string_view extension) {
  // "x.json" is a manifest; ".json" (nothing before the dot) is not.
  std::filesystem::path p{std::string(name)};
  // The match is exact, case included: "x.JSON" is not taken for a manifest.
  return p.extension() == extension && !p.stem().empty();
}

// Lower case only, and an empty text passes, so the caller has to see to the length.
bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<void, platform::IoError> remove_in(const std::filesystem::path& file) {
  auto folder = open_backups(file.parent_path());
  if (!folder) return folder.error();
  return platform::remove_file_at(folder.value(), file.filename().string());
}

// The name an unfinished write of `name` had: ".{name}.{16 hex}.tmp" gives {name}.
std::string_view written_name(std::string_view unfinished) {
  // Call it only on a name is_unfinished_write_name accepted, or the subtraction wraps around. For
  // ".a.json.0123456789abcdef.tmp", 28 characters, it takes 28 - 22 = 6 from index 1: "a.json".
  return unfinished.substr(1, unfinished.size() - 1 - 1 - 16 - 4);
}

// A backup whose run ended between its archive's rename and its manifest's: the manifest is
// whole under its temporary name, written and synced before the archive was renamed. It takes
// its own name when it describes the archive beside it.
bool complete_backup(const platform::Folder& folder, const std::filesystem::path& backups_folder,
                     const platform::ListedEntry& pending, const std::set<std::string>& names) {
  if (pending.kind != platform::ListedKind::regular_file || !is_unfinished_write_name(pending.name)) return false;
  std::filesystem::path manifest{std::string(written_name(pending.name))};
  if (manifest.extension() != ".json" || !is_backup_id(manifest.stem().string())) return false;
  std::filesystem::path archive = manifest;
  archive.replace_extension("zip");
  // A manifest already under its own name is left as it is. Without the archive under its final
  // name, the run ended before the first rename and there is no backup to complete.
  if (names.contains(manifest.string()) || !names.contains(archive.string())) return false;
  auto bytes = platform::read_regular_file_at(folder, std::filesystem::path(pending.name), kManifestCap,
                                              platform::FollowLinks::no);
  if (!bytes) return false;
  auto backup = read_manifest(bytes.value());
  auto file = platform::RegularFile::open_at(folder, archive, platform::FollowLinks::no);
  // Only the archive's length is held against the manifest; its checksum is not computed here.
  if (!backup || !file || file.value().size_at_open() != backup.value().sizeBytes) return false;
  if (!platform::rename_at(folder, pending.name, folder, manifest.string(), false)) return false;
  (void)folder.sync();
  log::info(kTarget, "completed an interrupted backup", {{"path", backups_folder / manifest}});
  return true;
}

// Derived from where the archive lies, not from the id: "backups/x.zip" gives "backups/x.json".
std::filesystem::path manifest_path_of(const Backup& backup) {
  std::filesystem::path manifest = backup.archive_path;
  manifest.replace_extension("json");
  return manifest;
}

}  // namespace

bool is_unfinished_write_name(std::string_view name) {
  // ".{name}.{16 hex}.tmp", the temporary name of a write into a folder.
  if (name.size() < 1 + 1 + 1 + 16 + 4 || name.front() != '.' || !name.ends_with(".tmp")) return false;
  // Counted from the end, so dots inside {name} do no harm. The length test above, at least 23
  // characters, keeps these subtractions from wrapping.
  std::string_view hex = name.substr(name.size() - 4 - 16, 16);
  return name[name.size() - 4 - 16 - 1] == '.' && is_hex(hex);
}

BackupResult<std::vector<Backup>> scan_backups(const std::filesystem::path& backups_folder) {
  std::vector<Backup> out;
  auto folder = open_backups(backups_folder);
  // A folder that cannot be opened or listed reads as one without backups, not as an error.
  if (!folder) return out;
  auto listing = platform::list_folder(folder.value());
  if (!listing) return out;
  for (const platform::ListedEntry& entry : listing.value()) {
    if (!has_extension(entry.name, ".json")) continue;
    auto bytes = platform::read_regular_file_at(folder.value(), std::filesystem::path(entry.name), kManifestCap,
                                                platform::FollowLinks::no);
    if (!bytes) continue;
    std::filesystem::path manifest_path = backups_folder / entry.name;
    auto backup = read_manifest(bytes.value());
    if (!backup) {
      log::warn(kTarget, "unreadable backup metadata", {{"path", manifest_path}});
      continue;
    }
    std::filesystem::path archive_name{entry.name};
    archive_name.replace_extension("zip");
    auto kind = platform::entry_kind_at(folder.value(), archive_name.string());
    if (!kind || kind.value() != platform::ListedKind::regular_file) continue;
    // Set from the folder being scanned, so the paths follow a backups folder that was moved.
    backup.value().archive_path = backups_folder / archive_name;
    out.push_back(std::move(backup.value()));
  }
  std::stable_sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.createdMs > b.createdMs; });
  return out;
}

BackupResult<Backup> find_backup(const std::filesystem::path& backups_folder, std::string_view id) {
  auto backups = scan_backups(backups_folder);
  if (!backups) return backups.error();
  for (Backup& backup : backups.value()) {
    if (backup.id == id) return std::move(backup);
  }
  return BackupError::not_found(std::string(id));
}

BackupResult<void> delete_backup_files(const Backup& backup) {
  // The archive goes first: while it cannot be removed the manifest stays, and the backup with it.
  auto archive = remove_in(backup.archive_path);
  if (!archive && archive.error().kind() != platform::IoErrorKind::not_found) return BackupError::io(archive.error());
  // A manifest whose archive is gone describes nothing any more.
  (void)remove_in(manifest_path_of(backup));
  // Here the archive was already missing. The manifest's removal has been tried, yet the caller
  // still gets the error, so pruning does not list this backup as deleted.
  if (!archive) return BackupError::io(archive.error());
  return {};
}

BackupResult<std::vector<Backup>> prune_backups(const std::filesystem::path& backups_folder, std::uint64_t keep) {
  // No archive name means no backup counts as the run's own, and with the largest possible time as
  // now, none is dated later.
  return prune_backups(backups_folder, keep, PruneRun{{}, UINT64_MAX});
}

BackupResult<std::vector<Backup>> prune_backups(const std::filesystem::path& backups_folder, std::uint64_t keep,
                                                const PruneRun& run) {
  auto backups = scan_backups(backups_folder);
  if (!backups) return backups.error();
  auto is_made = [&](const Backup& backup) {
    return !run.made_archive.empty() && backup.archive_path.filename() == run.made_archive.filename();
  };
  // Newest first as listed; the run's own backup first of all, dates after now last.
  auto rank = [&](const Backup& backup) { return is_made(backup) ? 0 : backup.createdMs > run.now_ms ? 2 : 1; };
  // The stable sort keeps newest first within a rank. With now at 100, the run's own backup at 80
  // and others at 150 and 90, the order becomes 80, 90, 150: a date ahead of the clock cannot push
  // out the others.
  std::stable_sort(backups.value().begin(), backups.value().end(),
                   [&](const Backup& a, const Backup& b) { return rank(a) < rank(b); });
  std::vector<Backup> deleted;
  // Each of these two reasons has its own allowance of `keep`; backups made for another reason are
  // not pruned.
  for (BackupReason reason : {BackupReason::Scheduled, BackupReason::SafetySnapshot}) {
    std::vector<const Backup*> of_reason;
    for (const Backup& backup : backups.value()) {
      if (backup.reason == reason) of_reason.push_back(&backup);
    }
    if (keep != 0 && of_reason.size() <= keep) continue;
    // With 5 backups and keep 3, indexes 3 and 4 go; keep 0 starts at the first.
    for (std::size_t i = keep; i < of_reason.size(); ++i) {
      const Backup& backup = *of_reason[i];
      // The run's own backup ranks first, so this matters only when keep is 0.
      if (is_made(backup)) continue;
      auto removed = delete_backup_files(backup);
      if (!removed) {
        log::warn(kTarget, "could not prune", {{"backup", backup.id}, {"error", fmt_backup_error(removed.error())}});
        continue;
      }
      log::info(kTarget, "pruned an old backup",
                {{"backup", backup.id}, {"reason", std::string(fmt_backup_reason(backup.reason))}});
      deleted.push_back(backup);
    }
  }
  return deleted;
}

// Must not run beside a creation in the same folder, whose temporary files would pass for
// leftovers. The count covers removed files, not completed backups.
std::uint64_t remove_interrupted(const std::filesystem::path& backups_folder) {
  auto folder = open_backups(backups_folder);
  if (!folder) return 0;
  auto listing = platform::list_folder(folder.value());
  if (!listing) return 0;
  std::set<std::string> names;
  for (const platform::ListedEntry& entry : listing.value()) names.insert(entry.name);
  for (const platform::ListedEntry& entry : listing.value()) {
    if (!complete_backup(folder.value(), backups_folder, entry, names)) continue;
    std::filesystem::path manifest{std::string(written_name(entry.name))};
    // Recorded so that a second temporary of the same manifest is not renamed as well.
    names.insert(manifest.string());
  }
  // An archive that neither a manifest nor a manifest's temporary describes is none of an
  // interrupted creation's (which renames its archive into place only once the manifest is
  // whole under its temporary name): it is the user's, and stays.
  std::uint64_t removed = 0;
  for (const platform::ListedEntry& entry : listing.value()) {
    if (entry.kind == platform::ListedKind::folder) continue;
    if (!has_extension(entry.name, ".part") && !is_unfinished_write_name(entry.name)) continue;
    // The listing predates the renames above, so a completed manifest's old name turns up here
    // again; its removal fails and is not counted.
    if (!platform::remove_file_at(folder.value(), entry.name)) continue;
    log::info(kTarget, "removed an interrupted backup", {{"path", backups_folder / entry.name}});
    ++removed;
  }
  return removed;
}

}  // namespace varn::backup
