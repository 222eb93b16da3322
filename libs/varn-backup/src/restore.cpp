#include "varn/backup/restore.hpp"

#include "backups_folder.hpp"
#include "restore_swap.hpp"

#include "varn/backup/check.hpp"
#include "varn/backup/folder.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/clock.hpp"
#include "varn/platform/file_system.hpp"
#include "varn/platform/folder.hpp"
#include "varn/platform/folder_listing.hpp"
#include "varn/platform/folder_tree.hpp"
#include "varn/platform/new_file.hpp"
#include "varn/platform/regular_file.hpp"
#include "varn/platform/unicode.hpp"
#include "varn/zip/entry_name.hpp"
#include "varn/zip/reader.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <set>

namespace varn::backup {
namespace {

constexpr std::string_view kTarget = "varn_backup::restore";
constexpr std::array<std::string_view, 6> kStepNames = {"validatingBackup",        "takingSafetySnapshot",
                                                        "verifyingSafetySnapshot", "extracting",
                                                        "verifyingRestore",        "swappingIntoPlace"};
// Beside the staging folder: the old items while they are swapped out, and once the restore is
// done, the same folder under the name that says it may go.
constexpr std::string_view kReplacedName = REPLACED_FOLDER_NAME;
constexpr std::string_view kDiscardedName = DISCARDED_FOLDER_NAME;
// How many of the files a restore would lose are named in its refusal.
constexpr std::size_t kLostPathsNamed = 5;

using detail::Components;
using platform::Folder;
using platform::FolderChain;
using platform::IoError;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::optional<IoError> fault_at(const RestoreOptions& options, RestorePoint point, std::string_view name = {}) {
  return options.fault ? options.fault(point, name) : std::nullopt;
}

IoError still_running() { return IoError::custom(platform::IoErrorKind::other, "the server is still running"); }

// Names a restore never writes at the top level: what backups never hold, and its own folders.
bool is_reserved_top_level(std::string_view name) {
  return is_excluded_top_level_name(name) || is_restore_folder_name(name);
}

std::string join(const Components& components, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += components[i];
  }
  return out;
}
std::string join(const Components& components) { return join(components, components.size()); }

std::string display(const Components& components) {
  std::string out;
  for (const std::string& c : components) {
    if (!out.empty()) out += '/';
    out += platform::lossy_utf8(c);
  }
  return out;
}

BackupError entry_failure(const zip::EntryError& e) {
  if (e.kind() == zip::EntryError::Kind::io) {
    return BackupError::io(IoError::custom(platform::IoErrorKind::other, e.what()));
  }
  return BackupError::damaged(e.what());
}

// A reader over an archive held open. A reader holds the whole central directory (hundreds of
// bytes an entry), so a restore holds no more than one at a time.
BackupResult<zip::Reader> read_archive(const platform::RegularFile& file) {
  try {
    return zip::Reader::open(file);
  } catch (const zip::ArchiveError& e) {
    return BackupError::damaged(e.what());
  }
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

// An entry's name split into the components it is written at; refused names give UnsafePath.
BackupResult<std::optional<Components>> plan_entry(const zip::Reader& reader, std::size_t index, bool& folder) {
  zip::EntryInfo info;
  try {
    info = reader.entry(index);
  } catch (const zip::EntryError& e) {
    return BackupError::damaged(e.what());
  }
  auto components = zip::split_entry_name(info.name);
  if (!components) return BackupError::unsafe_path();
  folder = zip::is_folder_entry_name(info.name);
  if (components->empty() && !folder) return BackupError::unsafe_path();
  // The backups folder, the folders a backup never holds (the snapshot could not bring them
  // back) and the restore's own folders are never written.
  if (!components->empty() && is_reserved_top_level(components->front())) return BackupError::unsafe_path();
  if (components->empty()) return std::optional<Components>();
  return std::optional<Components>(std::move(*components));
}

struct Unpacked {
  std::uint64_t files = 0;
  std::vector<std::string> top_level;  // distinct, sorted by their bytes
};

// Every name is checked before anything is written; then each file is written into the staging
// folder (held open since it was made) and, once all are written, the whole file system is
// synced once: nothing is moved into the server folder before its data is on disk.
BackupResult<Unpacked> extract_to_staging(const Backup& backup, const zip::Reader& reader, const Folder& staging,
                                          const RestoreProgressFn& progress, const RestoreOptions& options) {
  std::size_t count = reader.entry_count();
  std::set<std::string> top_level;
  for (std::size_t i = 0; i < count; ++i) {
    bool folder = false;
    auto planned = plan_entry(reader, i, folder);
    if (!planned) return planned.error();
    if (planned.value()) top_level.insert(planned.value()->front());
  }

  Unpacked out;
  FolderChain chain(staging);
  std::uint64_t bytes_done = 0;
  for (std::size_t i = 0; i < count; ++i) {
    bool folder = false;
    auto planned = plan_entry(reader, i, folder);
    if (!planned) return planned.error();
    if (!planned.value()) continue;
    const Components& components = *planned.value();
    if (folder) {
      if (auto made = chain.at(components, components.size(), true); !made) return BackupError::io(made.error());
      continue;
    }
    auto parent = chain.at(components, components.size() - 1, true);
    if (!parent) return BackupError::io(parent.error());
    const std::string& name = components.back();
    auto created = platform::NewFile::create_at(*parent.value(), name);
    if (!created && created.error().os_code() == EEXIST) {
      // The same name twice in one archive: the later entry wins, as it would in any unpacking.
      if (auto removed = platform::remove_file_at(*parent.value(), name); !removed) {
        return BackupError::io(removed.error());
      }
      created = platform::NewFile::create_at(*parent.value(), name);
    }
    if (!created) return BackupError::io(created.error());
    std::optional<IoError> write_error;
    std::uint64_t written = 0;
    try {
      std::uint64_t declared = reader.entry(i).size;
      // No more than the directory declares: a forged archive cannot fill the disk.
      reader.read(
          i,
          [&](std::span<const std::byte> chunk) {
            if (write_error) return;
            auto wrote = created.value().write_all(
                std::span(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
            if (!wrote) write_error = wrote.error();
            written += chunk.size();
          },
          declared);
    } catch (const zip::EntryError& e) {
      return entry_failure(e);
    }
    if (!write_error) write_error = fault_at(options, RestorePoint::file_written, join(components));
    if (write_error) return BackupError::io(*write_error);
    if (auto closed = created.value().close(); !closed) return BackupError::io(closed.error());
    ++out.files;
    bytes_done = saturating_add(bytes_done, written);
    if (progress) {
      progress(RestoreStep::extracting,
               BackupProgress{BackupPhase::archiving, out.files, count, bytes_done, backup.uncompressedBytes});
    }
  }
  if (auto synced = platform::sync_file_system(staging); !synced) return BackupError::io(synced.error());
  out.top_level.assign(top_level.begin(), top_level.end());
  return out;
}

// Each file entry must have arrived as a regular file in the staging folder (no link followed).
BackupResult<void> check_extracted(const zip::Reader& reader, const Folder& staging, const RestoreOptions& options) {
  FolderChain chain(staging);
  for (std::size_t i = 0; i < reader.entry_count(); ++i) {
    bool folder = false;
    auto planned = plan_entry(reader, i, folder);
    if (!planned) return planned.error();
    if (folder || !planned.value()) continue;
    const Components& components = *planned.value();
    bool present = false;
    if (auto parent = chain.at(components, components.size() - 1, false)) {
      auto kind = platform::entry_kind_at(*parent.value(), components.back());
      present = kind && kind.value() == platform::ListedKind::regular_file;
    }
    std::string path = join(components);
    if (fault_at(options, RestorePoint::files_checked, path)) present = false;
    if (!present) return BackupError::damaged(path + " did not survive extraction");
  }
  return {};
}

// Whether a walk of the live tree reports an entry of this kind: what a restore could take away.
bool is_leaf_kept(platform::ListedKind kind) {
  return kind == platform::ListedKind::regular_file || kind == platform::ListedKind::link;
}

// Calls `visit` with the components and kind of every regular file and link at or below `name`
// in `root`, depth first, links never followed.
Result<void, IoError> each_file_or_link(const Folder& root, const std::string& name,
                                        const std::function<void(const Components&, platform::ListedKind)>& visit) {
  auto kind = platform::entry_kind_at(root, name);
  if (!kind) return kind.error();
  if (!kind.value()) return {};
  if (kind.value() != platform::ListedKind::folder) {
    if (is_leaf_kept(*kind.value())) visit({name}, *kind.value());
    return {};
  }
  struct Level {
    std::vector<platform::ListedEntry> entries;
    std::size_t next = 0;
  };
  FolderChain chain(root);
  Components path;
  std::vector<Level> levels;
  auto enter = [&](const std::string& entry) -> Result<void, IoError> {
    path.push_back(entry);
    auto opened = chain.at(path, path.size());
    if (!opened) return opened.error();
    auto listing = platform::list_folder(*opened.value());
    if (!listing) return listing.error();
    levels.push_back({std::move(listing.value()), 0});
    return {};
  };
  if (auto entered = enter(name); !entered) return entered.error();
  while (!levels.empty()) {
    Level& at = levels.back();
    if (at.next == at.entries.size()) {
      levels.pop_back();
      path.pop_back();
      continue;
    }
    platform::ListedEntry& entry = at.entries[at.next++];
    if (entry.kind == platform::ListedKind::folder) {
      if (auto entered = enter(entry.name); !entered) return entered.error();
      continue;
    }
    if (!is_leaf_kept(entry.kind)) continue;
    path.push_back(entry.name);
    visit(path, entry.kind);
    path.pop_back();
  }
  return {};
}

// Whether anything staged stands at `components`, or a file stands where a folder of it would be.
bool staged_at(const Folder& staging, const Components& components) {
  auto at = staging.duplicate();
  if (!at) return true;
  Folder folder = std::move(at.value());
  for (std::size_t i = 0; i < components.size(); ++i) {
    auto kind = platform::entry_kind_at(folder, components[i]);
    if (!kind) return true;
    if (!kind.value()) return false;
    if (i + 1 == components.size() || kind.value() != platform::ListedKind::folder) return true;
    auto next = platform::open_subfolder(folder, components[i]);
    if (!next) return true;
    folder = std::move(next.value());
  }
  return true;
}

// The live files the swap would take away that the safety snapshot does not hold (a file the
// snapshot could not read, a name it could not store, a link: never stored). They are carried
// back into the restored tree. A file the backup puts something in the place of would be lost,
// and refuses the restore; a link there gives way to the backup's item (what it leads to stays).
BackupResult<std::vector<Components>> files_to_carry_back(const Folder& live, const Folder& staging,
                                                          const std::vector<std::string>& names,
                                                          const std::vector<std::string>& held) {
  std::vector<Components> carried;
  std::vector<std::string> lost;
  std::uint64_t lost_count = 0;
  for (const std::string& name : names) {
    auto walked = each_file_or_link(live, name, [&](const Components& path, platform::ListedKind kind) {
      bool link = kind == platform::ListedKind::link;
      if (!link && std::binary_search(held.begin(), held.end(), join(path))) return;
      if (!staged_at(staging, path)) {
        carried.push_back(path);
        return;
      }
      if (link) {
        log::info(kTarget, "a link gives way to what the backup holds in its place", {{"path", display(path)}});
        return;
      }
      ++lost_count;
      if (lost.size() < kLostPathsNamed) lost.push_back(display(path));
    });
    if (!walked) return BackupError::io(walked.error());
  }
  if (lost_count) return BackupError::files_would_be_lost(lost_count, std::move(lost));
  return carried;
}

// Leftovers of an earlier restore in `parent`: its staging folder and the old items of a restore
// that finished go. Old items of a swap that was cut short are never deleted: they are kept
// under a name of their own and the log says where.
Result<void, IoError> clear_leftovers(const Folder& parent, const platform::Clock& clock) {
  auto replaced = platform::entry_kind_at(parent, kReplacedName);
  if (!replaced) return replaced.error();
  if (replaced.value()) {
    std::string kept = std::string(kReplacedName) + "-" + std::to_string(platform::now_unix_ms(clock));
    if (auto renamed = platform::rename_at(parent, kReplacedName, parent, kept, false); !renamed) {
      return renamed.error();
    }
    log::warn(kTarget, "an earlier restore was cut short; the items it had replaced are kept", {{"folder", kept}});
  }
  // What is left of the old items of a finished restore is only garbage, never a reason to stop.
  (void)platform::remove_tree_at(parent, kDiscardedName);
  return platform::remove_tree_at(parent, STAGING_FOLDER_NAME);
}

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

// A new, empty folder `name` in `parent`, held open from its making on.
Result<Folder, IoError> make_fresh_folder(const Folder& parent, std::string_view name) {
  if (auto made = platform::make_folder_at(parent, name); !made) return made.error();
  auto opened = platform::open_subfolder(parent, name);
  if (!opened) return opened.error();
  auto listing = platform::list_folder(opened.value());
  if (!listing) return listing.error();
  if (!listing.value().empty()) return IoError::from_os(ENOTEMPTY);
  return opened;
}

}  // namespace

void sweep_restore_leftovers(const std::filesystem::path& server_folder, const std::filesystem::path& backups_folder) {
  auto sweep = [](const Result<Folder, IoError>& parent, const std::filesystem::path& where) {
    if (!parent) return;
    // An unsettled swap still needs its staging folder.
    if (auto record = platform::entry_kind_at(parent.value(), SWAP_RECORD_NAME); !record || record.value()) return;
    for (std::string_view name : {STAGING_FOLDER_NAME, kDiscardedName}) {
      auto kind = platform::entry_kind_at(parent.value(), name);
      if (!kind || !kind.value()) continue;
      if (auto removed = platform::remove_tree_at(parent.value(), name); !removed) {
        log::warn(kTarget, "could not remove what an earlier restore left",
                  {{"folder", where / std::string(name)}, {"error", removed.error().message()}});
      } else {
        log::info(kTarget, "removed what an earlier restore left", {{"folder", where / std::string(name)}});
      }
    }
  };
  sweep(detail::open_no_link_folder(backups_folder), backups_folder);
  sweep(Folder::open(server_folder), server_folder);
}

std::string_view restore_step_wire_name(RestoreStep step) { return kStepNames[static_cast<std::size_t>(step)]; }

std::uint64_t space_needed_for_restore(std::uint64_t u) {
  // What the unpacked files take, and what a snapshot of as much asks for.
  return saturating_add(u, space_needed_for_backup(u));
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
  constexpr RestoreStep kValidating = RestoreStep::validatingBackup;

  auto live = Folder::open(server_folder);
  if (!live) return fail(BackupError::not_a_server_directory(server_folder), kValidating);
  if (control.is_active()) return fail(BackupError::io(still_running()), kValidating);
  report(kValidating, BackupPhase::verifying);
  if (auto verified = verify_backup_archive(backup, options.threads); !verified) {
    return fail(verified.error(), kValidating);
  }

  // The archive's own directory says how much it unpacks to, whatever the manifest claims. The
  // file stays open to the end; its reader is let go while the snapshot is made.
  auto archive = platform::RegularFile::open(backup.archive_path, platform::FollowLinks::no);
  if (!archive) return fail(BackupError::io(archive.error()), kValidating);
  std::uint64_t unpacked = 0;
  {
    auto reader = read_archive(archive.value());
    if (!reader) return fail(reader.error(), kValidating);
    try {
      for (std::size_t i = 0; i < reader.value().entry_count(); ++i) {
        unpacked = saturating_add(unpacked, reader.value().entry(i).size);
      }
    } catch (const std::exception& e) {
      return fail(BackupError::damaged(e.what()), kValidating);
    }
  }

  // The staged items and the old ones are only ever renamed into and out of the server folder,
  // so they live on its own mount: in the backups folder when that is on it, else in the server
  // folder itself. Leftovers of an earlier restore are cleared there and in the backups folder.
  auto backups = detail::open_no_link_folder(backups_folder);
  if (!backups) return fail(detail::backups_folder_error(backups_folder, backups.error()), kValidating);
  auto live_mount = platform::mount_of(live.value());
  if (!live_mount) return fail(BackupError::io(live_mount.error()), kValidating);
  auto backups_mount = platform::mount_of(backups.value());
  if (!backups_mount) return fail(BackupError::io(backups_mount.error()), kValidating);
  bool beside_backups = backups_mount.value() == live_mount.value();
  const Folder& parent = beside_backups ? backups.value() : live.value();
  // A swap an earlier run left part-way is settled first (recover_interrupted_restores); its
  // staging folder is not garbage.
  if (has_interrupted_restore(server_folder, backups_folder)) {
    return fail(BackupError::io(detail::unsettled_swap_error()), kValidating);
  }
  const platform::Clock& clock = options.clock ? *options.clock : platform::system_clock();
  Result<void, IoError> cleared = clear_leftovers(backups.value(), clock);
  if (cleared && !beside_backups) cleared = clear_leftovers(live.value(), clock);
  if (auto fault = fault_at(options, RestorePoint::staging_cleared)) cleared = *fault;
  if (!cleared) return fail(BackupError::io(cleared.error()), kValidating);

  std::optional<std::uint64_t> available = options.free_space ? options.free_space(backups_folder)
                                                              : platform::query_free_space(backups_folder);
  std::uint64_t needed = space_needed_for_restore(unpacked);
  if (available && *available < needed) {
    return fail(BackupError::not_enough_space(needed, *available), kValidating);
  }

  auto staging = make_fresh_folder(parent, STAGING_FOLDER_NAME);
  if (!staging) return fail(BackupError::io(staging.error()), kValidating);
  // The staging folder itself, not its name, is checked and used from here on.
  auto remove_staging = [&] { (void)platform::remove_tree_at(parent, STAGING_FOLDER_NAME); };
  auto staging_mount = platform::mount_of(staging.value());
  if (!staging_mount || staging_mount.value() != live_mount.value()) {
    remove_staging();
    return fail(BackupError::io(IoError::custom(platform::IoErrorKind::other,
                                                "the staging folder is not on the server folder's file system")),
                kValidating);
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
    remove_staging();
    return fail(BackupError::snapshot_failed(fmt_backup_error(snapshot.error())), RestoreStep::takingSafetySnapshot);
  }

  report(RestoreStep::verifyingSafetySnapshot, BackupPhase::verifying);
  auto snapshot_verified = check_snapshot_listed(backups_folder, snapshot.value());
  BackupResult<std::vector<std::string>> held = std::vector<std::string>();
  if (snapshot_verified) held = names_held_by(snapshot.value());
  if (!held) snapshot_verified = held.error();
  if (snapshot_verified) {
    if (auto fault = fault_at(options, RestorePoint::snapshot_checked)) snapshot_verified = BackupError::io(*fault);
  }
  if (!snapshot_verified) {
    remove_staging();
    return fail(BackupError::snapshot_failed("the snapshot was written but did not verify: " +
                                             fmt_backup_error(snapshot_verified.error())),
                RestoreStep::verifyingSafetySnapshot);
  }

  auto reopened = read_archive(archive.value());
  if (!reopened) {
    remove_staging();
    return fail(reopened.error(), RestoreStep::extracting, snapshot.value());
  }
  const zip::Reader& reader = reopened.value();
  auto files = extract_to_staging(backup, reader, staging.value(), progress, options);
  if (!files) {
    remove_staging();
    return fail(files.error(), RestoreStep::extracting, snapshot.value());
  }

  report(RestoreStep::verifyingRestore, BackupPhase::verifying);
  auto checked = check_extracted(reader, staging.value(), options);
  BackupResult<std::vector<Components>> carry = std::vector<Components>();
  if (checked) carry = files_to_carry_back(live.value(), staging.value(), files.value().top_level, held.value());
  if (!checked || !carry) {
    remove_staging();
    return fail(checked ? carry.error() : checked.error(), RestoreStep::verifyingRestore, snapshot.value());
  }

  report(RestoreStep::swappingIntoPlace, BackupPhase::archiving);
  // The snapshot's manifest is written without a sync of its own; the sync after the unpacking
  // covered it unless the backups folder is on another file system.
  if (!beside_backups) {
    if (auto synced = platform::sync_file_system(backups.value()); !synced) {
      remove_staging();
      return fail(BackupError::io(synced.error()), RestoreStep::swappingIntoPlace, snapshot.value());
    }
  }
  // The server may have been started while the archive was unpacked.
  bool running = control.is_active();
  if (auto fault = fault_at(options, RestorePoint::before_swap)) running = true;
  // Before anything is moved the swap's record is on disk, so that an end of the program at any
  // point of it is settled by the next run. The replaced folder is the swap's own.
  detail::SwapRecord record{backup.label, files.value().top_level, carry.value()};
  Result<void, IoError> recorded = still_running();
  if (!running) {
    auto replaced = platform::entry_kind_at(parent, kReplacedName);
    if (!replaced) {
      recorded = replaced.error();
    } else if (replaced.value()) {
      recorded = IoError::from_os(EEXIST);
    } else {
      recorded = detail::write_swap_record(parent, record);
    }
  }
  if (recorded) {
    if (auto fault = fault_at(options, RestorePoint::swap_recorded)) {
      (void)platform::remove_file_at(parent, SWAP_RECORD_NAME);
      recorded = *fault;
    }
  }
  if (!recorded) {
    remove_staging();
    return fail(BackupError::io(recorded.error()), RestoreStep::swappingIntoPlace, snapshot.value());
  }
  const detail::SwapFolders at{live.value(), parent, &staging.value()};
  auto swapped = detail::swap_forward(at, record, options);
  if (swapped) swapped = detail::end_swap(at, options);
  if (!swapped) {
    RestoreError error = fail(BackupError::io(swapped.error()), RestoreStep::swappingIntoPlace, snapshot.value());
    auto undone = detail::swap_back(at, record, options);
    if (undone) undone = detail::end_swap(at, options);
    if (undone) {
      (void)platform::remove_tree_at(parent, kDiscardedName);
      remove_staging();
    } else {
      // What could not be put back stays where it is, the old items in the replaced folder,
      // and the record with it: the next open of the folder settles the swap.
      log::error(kTarget, "could not put the server folder back after a failed restore",
                 {{"error", undone.error().message()}});
      error.server_modified = true;
    }
    return error;
  }

  // The old items are now only garbage. Deleting a tree costs about as much as writing it on a
  // busy disk, so the caller may have it done after the answer (still holding the folder); in
  // the server folder, where the server would find it, it happens now. Cut short, it is swept
  // when the server is next opened.
  {
    auto parent_copy = parent.duplicate();
    auto discard = [folder = std::make_shared<Result<Folder, IoError>>(std::move(parent_copy))] {
      if (*folder) (void)platform::remove_tree_at(folder->value(), kDiscardedName);
    };
    if (options.discard_later && beside_backups) {
      options.discard_later(std::move(discard));
    } else {
      discard();
    }
  }
  remove_staging();
  log::info(kTarget, "restore complete",
            {{"backup", backup.id},
             {"snapshot", snapshot.value().id},
             {"files", files.value().files},
             {"kept", carry.value().size()}});
  RestoreOutcome outcome;
  outcome.restored = backup;
  outcome.safety_snapshot = snapshot.value();
  outcome.files_restored = files.value().files;
  outcome.replaced = files.value().top_level;
  return outcome;
}

}  // namespace varn::backup
