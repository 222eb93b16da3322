// The driver of a backup's creation, its steps in order; each step is in a file of its own
// (create_steps.hpp lists them). Here too: the backup's name, the room it needs and the names
// of its progress.
#include "varn/backup/create.hpp"

#include "backups_folder.hpp"
#include "create_steps.hpp"
#include "saturating.hpp"

#include "varn/backup/restore.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/folder_tree.hpp"
#include "varn/platform/unicode.hpp"

#include <algorithm>
#include <cmath>

namespace varn::backup {
namespace {

using detail::saturating_add;

// The first id none of whose three files exists yet: a later millisecond when one does.
BackupResult<std::uint64_t> fresh_creation_time(const platform::Folder& backups, std::uint64_t created_ms) {
  for (int attempt = 0; attempt < 10'000; ++attempt, ++created_ms) {
    std::string id = backup_id(created_ms);
    bool taken = false;
    for (const char* extension : {".zip", ".json", ".part"}) {
      auto kind = platform::entry_kind_at(backups, id + extension);
      if (!kind || kind.value().has_value()) taken = true;
    }
    if (!taken) return created_ms;
  }
  return BackupError::io(platform::IoError::custom(platform::IoErrorKind::other, "no free backup id"));
}

BackupResult<void> check_free_space(const BackupRequest& request, std::uint64_t total) {
  const platform::FreeSpaceQuery& query = request.free_space;
  std::optional<std::uint64_t> available = query ? query(request.backups_folder)
                                                 : platform::query_free_space(request.backups_folder);
  std::uint64_t needed = space_needed_for_backup(total);
  if (available && *available < needed) return BackupError::not_enough_space(needed, *available);
  return {};
}

// The manifest's record of the backup made.
Backup describe(const BackupRequest& request, std::string id, std::uint64_t created_ms, const detail::Checked& archive,
                std::uint64_t archived, std::uint64_t total, Consistency consistency, const BackupReport& report) {
  Backup backup;
  backup.schema = BACKUP_SCHEMA_VERSION;
  backup.archive_path = request.backups_folder / (id + ".zip");
  backup.id = std::move(id);
  backup.label = std::string(platform::utf8_prefix(request.label, kMaxLabelBytes));
  backup.createdMs = created_ms;
  backup.sizeBytes = archive.size;
  backup.fileCount = archived;
  backup.uncompressedBytes = total;
  backup.sha256 = archive.sha256;
  backup.reason = request.reason;
  backup.consistency = consistency;
  backup.serverId = request.source.server_id;
  backup.serverName = request.source.server_name;
  backup.minecraftVersion = request.source.minecraft_version;
  backup.platform = request.source.platform;
  backup.varnVersion = request.source.app_version;
  backup.leftOutCount = saturating_add(report.skipped_files, report.skipped_links);
  backup.leftOutPaths = report.skipped_paths;
  backup.leftOutLinks = report.skipped_links;
  return backup;
}

}  // namespace

std::string_view backup_phase_name(BackupPhase phase) {
  switch (phase) {
    case BackupPhase::examining:
      return "examining";
    case BackupPhase::savingWorld:
      return "savingWorld";
    case BackupPhase::archiving:
      return "archiving";
    case BackupPhase::verifying:
      return "verifying";
  }
  return {};
}

json::Value serialize_backup_progress(const BackupProgress& p) {
  json::Value out = json::Value::object();
  out["phase"] = std::string(backup_phase_name(p.phase));
  out["done"] = p.done;
  out["total"] = p.total;
  out["bytesDone"] = p.bytesDone;
  out["bytesTotal"] = p.bytesTotal;
  return out;
}

std::string backup_id(std::uint64_t created_ms) {
  std::string millis = std::to_string(created_ms % 1000);
  return "backup-" + std::to_string(created_ms / 1000) + "-" + std::string(3 - millis.size(), '0') + millis;
}

bool is_backup_id(std::string_view stem) {
  constexpr std::string_view kPrefix = "backup-";
  if (!stem.starts_with(kPrefix)) return false;
  stem.remove_prefix(kPrefix.size());
  std::size_t dash = stem.find('-');
  if (dash == 0 || dash == std::string_view::npos || stem.size() != dash + 4) return false;
  auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(stem.substr(0, dash)) && digits(stem.substr(dash + 1));
}

std::uint64_t space_needed_for_backup(std::uint64_t total) {
  double scaled = std::trunc(static_cast<double>(total) * 0.9);
  std::uint64_t part = scaled >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(scaled);
  return saturating_add(part, SPACE_MARGIN_BYTES);
}

BackupResult<Backup> create_backup_archive(const BackupRequest& request, const BackupProgressFn& progress) {
  BackupReport report;
  return create_backup_archive(request, progress, report);
}

BackupResult<Backup> create_backup_archive(const BackupRequest& request, const BackupProgressFn& progress,
                                           BackupReport& report) {
  report = BackupReport{};
  // The server folder, and the backups folder made.
  auto root = platform::Folder::open(request.server_folder);
  if (!root) return BackupError::not_a_server_directory(request.server_folder);
  // Part-way through a swap the folder is neither state: settled first (hold_server_folder), or
  // not backed up.
  if (auto standing = standing_restore(request.server_folder, request.backups_folder)) return *standing;
  auto backups = platform::open_or_make_folder(request.backups_folder);
  if (!backups) return detail::backups_folder_error(request.backups_folder, backups.error());
  const detail::Creation run{request, progress, root.value(), backups.value()};

  // The list of files, the room it needs and the backup's name.
  run.emit(BackupPhase::examining);
  detail::Walk files = detail::walk_server_folder(root.value());
  const std::uint64_t total = files.bytes;
  if (auto room = check_free_space(request, total); !room) return room.error();
  const platform::Clock& clock = request.clock ? *request.clock : platform::system_clock();
  auto created_ms = fresh_creation_time(backups.value(), platform::now_unix_ms(clock));
  if (!created_ms) return created_ms.error();
  std::string id = backup_id(created_ms.value());

  // The archive written with world saving off, which is back on right after, whatever happened.
  run.emit(BackupPhase::savingWorld);
  NoServerControl no_server;
  FlushGuard guard = begin_flush(request.control ? *request.control : no_server);
  detail::Archiving archive = detail::write_archive(run, files, id + ".zip", report);
  report.resume_error = release_flush_guard(guard);
  if (archive.failure) return *archive.failure;  // the pending archive removes itself
  // The walk's list is done with; the read-back's reader holds a directory of as many entries.
  files = detail::Walk{};

  // Measured, hashed, read back and on disk; then described and put in place.
  run.emit(BackupPhase::verifying);
  auto checked = detail::check_written_archive(run, *archive.pending);
  if (!checked) return checked.error();
  Backup backup = describe(request, std::move(id), created_ms.value(), checked.value(), archive.archived, total,
                           guard.consistency(), report);
  if (auto placed = detail::put_in_place(run, backup, archive.pending); !placed) return placed.error();

  log::info(detail::kCreateTarget, "backup created",
            {{"backup", backup.id},
             {"server", backup.serverId},
             {"files", backup.fileCount},
             {"bytes", backup.sizeBytes},
             {"consistency", std::string(fmt_consistency(backup.consistency))}});
  return backup;
}

}  // namespace varn::backup
