#include "varn/backup/restore.hpp"

#include "backups_folder.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/folder.hpp"
#include "varn/platform/folder_listing.hpp"
#include "varn/platform/folder_tree.hpp"
#include "varn/platform/regular_file.hpp"
#include "varn/platform/safe_write.hpp"
#include "varn/platform/unicode.hpp"
#include "varn/zip/entry_name.hpp"
#include "varn/zip/reader.hpp"

#include <algorithm>
#include <array>

namespace varn::backup {
namespace {

constexpr std::string_view kTarget = "varn_backup::restore";
constexpr std::array<std::string_view, 6> kStepNames = {"validatingBackup",        "takingSafetySnapshot",
                                                        "verifyingSafetySnapshot", "extracting",
                                                        "verifyingRestore",        "swappingIntoPlace"};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::optional<platform::IoError> fault_at(const RestoreOptions& options, RestorePoint point,
                                          std::string_view name = {}) {
  return options.fault ? options.fault(point, name) : std::nullopt;
}

platform::IoError still_running() {
  return platform::IoError::custom(platform::IoErrorKind::other, "the server is still running");
}

bool is_backups_name(std::string_view name) { return platform::to_lower(platform::lossy_utf8(name)) == "backups"; }

std::string join(const std::vector<std::string>& components) {
  std::string out;
  for (const std::string& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

std::vector<std::string> split_plain(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The folder at `components` below `root`, made where missing; no link followed.
Result<platform::Folder, platform::IoError> make_beneath(const platform::Folder& root,
                                                         const std::vector<std::string>& components) {
  auto copy = root.duplicate();
  if (!copy) return copy.error();
  platform::Folder at = std::move(copy.value());
  for (const std::string& component : components) {
    if (auto made = platform::make_folder_at(at, component); !made) return made.error();
    auto next = platform::open_subfolder(at, component);
    if (!next) return next.error();
    at = std::move(next.value());
  }
  return at;
}

// Removes the staging folder, never following a link in it.
Result<void, platform::IoError> remove_staging(const std::filesystem::path& staging) {
  std::filesystem::path normal = staging.lexically_normal();
  auto parent = detail::open_no_link_folder(normal.parent_path());
  if (!parent) {
    if (parent.error().kind() == platform::IoErrorKind::not_found) return {};
    return parent.error();
  }
  return platform::remove_tree_at(parent.value(), normal.filename().string());
}

struct PlannedEntry {
  std::size_t index;
  std::vector<std::string> components;
  bool folder;
};

BackupError entry_failure(const zip::EntryError& e) {
  if (e.kind() == zip::EntryError::Kind::io) {
    return BackupError::io(platform::IoError::custom(platform::IoErrorKind::other, e.what()));
  }
  return BackupError::damaged(e.what());
}

}  // namespace

std::string_view restore_step_wire_name(RestoreStep step) { return kStepNames[static_cast<std::size_t>(step)]; }

std::uint64_t space_needed_for_restore(std::uint64_t u) {
  // What the unpacked files take, and what a snapshot of as much asks for.
  return saturating_add(u, space_needed_for_backup(u));
}

BackupResult<std::vector<std::string>> extract_to_staging(const Backup& backup, const std::filesystem::path& staging,
                                                          const RestoreProgressFn& progress,
                                                          const RestoreOptions& options) {
  auto staged = platform::open_or_make_folder(staging);
  if (!staged) return BackupError::io(staged.error());
  auto file = platform::RegularFile::open(backup.archive_path, platform::FollowLinks::no);
  if (!file) return BackupError::io(file.error());
  std::optional<zip::Reader> reader;
  try {
    reader.emplace(zip::Reader::open(file.value().descriptor()));
  } catch (const zip::ArchiveError& e) {
    return BackupError::damaged(e.what());
  }

  // First pass: every name, before anything is written.
  std::size_t count = reader->entry_count();
  std::vector<PlannedEntry> plan;
  std::vector<zip::EntryInfo> infos;
  plan.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    zip::EntryInfo info;
    try {
      info = reader->entry(i);
    } catch (const zip::EntryError& e) {
      return BackupError::damaged(e.what());
    }
    auto components = zip::split_entry_name(info.name);
    if (!components) return BackupError::unsafe_path();
    bool folder = zip::is_folder_entry_name(info.name);
    if (components->empty() && !folder) return BackupError::unsafe_path();
    // The backups folder holds the staging folder and every backup: a restore never touches it.
    if (!components->empty() && is_backups_name(components->front())) return BackupError::unsafe_path();
    plan.push_back({i, std::move(*components), folder});
    infos.push_back(std::move(info));
  }

  // Second pass, in the same order.
  std::vector<std::string> files;
  std::uint64_t bytes_done = 0;
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const PlannedEntry& entry = plan[k];
    if (entry.folder) {
      auto made = make_beneath(staged.value(), entry.components);
      if (!made) return BackupError::io(made.error());
      continue;
    }
    std::vector<std::string> parents(entry.components.begin(), entry.components.end() - 1);
    auto parent = make_beneath(staged.value(), parents);
    if (!parent) return BackupError::io(parent.error());
    std::string relative = join(entry.components);
    auto pending = platform::PendingFile::create(parent.value(), entry.components.back());
    if (!pending) return BackupError::io(pending.error());
    std::optional<platform::IoError> write_error;
    std::uint64_t written = 0;
    try {
      // No more than the directory declares: a forged archive cannot fill the disk.
      reader->read(
          entry.index,
          [&](std::span<const std::byte> chunk) {
            if (write_error) return;
            auto wrote = pending.value().write_all(
                std::span(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
            if (!wrote) write_error = wrote.error();
            written += chunk.size();
          },
          infos[k].size);
    } catch (const zip::EntryError& e) {
      return entry_failure(e);
    }
    if (!write_error) write_error = fault_at(options, RestorePoint::file_written, relative);
    if (write_error) return BackupError::io(*write_error);
    if (auto committed = pending.value().commit(); !committed) return BackupError::io(committed.error());
    files.push_back(relative);
    bytes_done = saturating_add(bytes_done, written);
    if (progress) {
      progress(RestoreStep::extracting,
               BackupProgress{BackupPhase::archiving, files.size(), count, bytes_done, backup.uncompressedBytes});
    }
  }
  return files;
}

BackupResult<void> check_extracted(const std::filesystem::path& staging, const std::vector<std::string>& files,
                                   const RestoreOptions& options) {
  auto root = platform::Folder::open(staging);
  for (const std::string& path : files) {
    bool present = false;
    if (root) {
      std::vector<std::string> components = split_plain(path);
      std::string name = components.back();
      components.pop_back();
      auto folder = platform::open_beneath(root.value(), components);
      if (folder) {
        auto kind = platform::entry_kind_at(folder.value(), name);
        present = kind && kind.value() == platform::ListedKind::regular_file;
      }
    }
    if (fault_at(options, RestorePoint::files_checked, path)) present = false;
    if (!present) return BackupError::damaged(path + " did not survive extraction");
  }
  return {};
}

Result<std::vector<std::string>, SwapError> swap_into_place(const std::filesystem::path& staging,
                                                            const std::filesystem::path& server_folder,
                                                            const RestoreOptions& options) {
  SwapError failure{BackupError::io(platform::IoError::custom(platform::IoErrorKind::other, "")), false};
  auto fail = [&](BackupError error) {
    failure.error = std::move(error);
    return failure;
  };
  auto from = platform::Folder::open(staging);
  if (!from) return fail(BackupError::io(from.error()));
  auto to = platform::Folder::open(server_folder);
  if (!to) return fail(BackupError::io(to.error()));
  auto listing = platform::list_folder(from.value());
  if (!listing) return fail(BackupError::io(listing.error()));

  std::vector<std::string> moved;
  for (const platform::ListedEntry& item : listing.value()) {
    if (is_backups_name(item.name)) return fail(BackupError::unsafe_path());
    auto existing = platform::entry_kind_at(to.value(), item.name);
    if (!existing) return fail(BackupError::io(existing.error()));
    if (existing.value()) {
      // From here the server folder is no longer what it was.
      failure.server_modified = true;
      auto removed = platform::remove_tree_at(to.value(), item.name);
      if (auto fault = fault_at(options, RestorePoint::old_item_removed, item.name)) removed = *fault;
      if (!removed) return fail(BackupError::io(removed.error()));
    }
    Result<void, platform::IoError> renamed;
    if (auto fault = fault_at(options, RestorePoint::item_moved, item.name)) {
      renamed = *fault;
    } else {
      renamed = platform::rename_at(from.value(), item.name, to.value(), item.name, false);
    }
    if (!renamed) return fail(BackupError::io(renamed.error()));
    failure.server_modified = true;
    moved.push_back(platform::lossy_utf8(item.name));
  }
  (void)to.value().sync();
  std::sort(moved.begin(), moved.end());
  return moved;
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

  if (!platform::Folder::open(server_folder)) {
    return fail(BackupError::not_a_server_directory(server_folder), RestoreStep::validatingBackup);
  }
  if (control.is_active()) return fail(BackupError::io(still_running()), RestoreStep::validatingBackup);
  report(RestoreStep::validatingBackup, BackupPhase::verifying);
  if (auto verified = verify_backup_archive(backup, options.threads); !verified) {
    return fail(verified.error(), RestoreStep::validatingBackup);
  }

  // The archive's own directory says how much it unpacks to, whatever the manifest claims.
  std::uint64_t unpacked = 0;
  {
    auto file = platform::RegularFile::open(backup.archive_path, platform::FollowLinks::no);
    if (!file) return fail(BackupError::io(file.error()), RestoreStep::validatingBackup);
    try {
      zip::Reader reader = zip::Reader::open(file.value().descriptor());
      for (std::size_t i = 0; i < reader.entry_count(); ++i) unpacked = saturating_add(unpacked, reader.entry(i).size);
    } catch (const std::exception& e) {
      return fail(BackupError::damaged(e.what()), RestoreStep::validatingBackup);
    }
  }

  // Leftovers of an earlier restore are never swapped in: they go, or the restore stops.
  std::filesystem::path staging = backups_folder / std::string(STAGING_FOLDER_NAME);
  auto cleared = remove_staging(staging);
  if (auto fault = fault_at(options, RestorePoint::staging_cleared)) cleared = *fault;
  if (!cleared) return fail(BackupError::io(cleared.error()), RestoreStep::validatingBackup);

  std::optional<std::uint64_t> available = options.free_space ? options.free_space(backups_folder)
                                                              : platform::query_free_space(backups_folder);
  std::uint64_t needed = space_needed_for_restore(unpacked);
  if (available && *available < needed) {
    return fail(BackupError::not_enough_space(needed, *available), RestoreStep::validatingBackup);
  }

  report(RestoreStep::takingSafetySnapshot, BackupPhase::examining);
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
  if (!snapshot) {
    return fail(BackupError::snapshot_failed(fmt_backup_error(snapshot.error())), RestoreStep::takingSafetySnapshot);
  }

  report(RestoreStep::verifyingSafetySnapshot, BackupPhase::verifying);
  auto snapshot_verified = verify_backup_archive(snapshot.value(), options.threads);
  if (snapshot_verified) {
    if (auto fault = fault_at(options, RestorePoint::snapshot_checked)) snapshot_verified = BackupError::io(*fault);
  }
  if (!snapshot_verified) {
    return fail(BackupError::snapshot_failed("the snapshot was written but did not verify: " +
                                             fmt_backup_error(snapshot_verified.error())),
                RestoreStep::verifyingSafetySnapshot);
  }

  auto files = extract_to_staging(backup, staging, progress, options);
  if (!files) {
    (void)remove_staging(staging);
    return fail(files.error(), RestoreStep::extracting, snapshot.value());
  }

  report(RestoreStep::verifyingRestore, BackupPhase::verifying);
  if (auto checked = check_extracted(staging, files.value(), options); !checked) {
    (void)remove_staging(staging);
    return fail(checked.error(), RestoreStep::verifyingRestore, snapshot.value());
  }

  report(RestoreStep::swappingIntoPlace, BackupPhase::archiving);
  // The server may have been started while the archive was unpacked.
  bool running = control.is_active();
  if (auto fault = fault_at(options, RestorePoint::before_swap)) running = true;
  if (running) {
    (void)remove_staging(staging);
    return fail(BackupError::io(still_running()), RestoreStep::swappingIntoPlace, snapshot.value());
  }
  auto swapped = swap_into_place(staging, server_folder, options);
  if (!swapped) {
    RestoreError error = fail(swapped.error().error, RestoreStep::swappingIntoPlace, snapshot.value());
    error.server_modified = swapped.error().server_modified;
    return error;
  }

  (void)remove_staging(staging);
  log::info(kTarget, "restore complete",
            {{"backup", backup.id}, {"snapshot", snapshot.value().id}, {"files", files.value().size()}});
  RestoreOutcome outcome;
  outcome.restored = backup;
  outcome.safety_snapshot = snapshot.value();
  outcome.files_restored = files.value().size();
  outcome.replaced = std::move(swapped.value());
  return outcome;
}

}  // namespace varn::backup
