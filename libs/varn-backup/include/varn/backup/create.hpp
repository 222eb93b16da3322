// Making a backup of a server folder: what it asks for, reports and leaves out. Everything here
// is blocking and runs on the calling thread (callers use the blocking pool); the archive's
// entries are compressed by jobs handed to `BackupRequest::threads.post`. Checking an archive
// once made is in check.hpp.
#pragma once

#include "varn/backup/consistency.hpp"
#include "varn/backup/error.hpp"
#include "varn/backup/manifest.hpp"
#include "varn/json/text.hpp"
#include "varn/platform/clock.hpp"
#include "varn/platform/free_space.hpp"
#include "varn/zip/parallel.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::backup {

// Top-level names (compared lower-cased) that a backup never holds.
inline constexpr std::array<std::string_view, 4> EXCLUDED_TOP_LEVEL_NAMES = {"cache", "backups", "versions",
                                                                             "libraries"};
// Whether a top-level entry of the server folder is one of those, in any letter case.
bool is_excluded_top_level_name(std::string_view name);
// The folders a restore works in (beside the backups or, when those are on another file system,
// in the server folder itself): never held by a backup, never written by a restore.
inline constexpr std::string_view STAGING_FOLDER_NAME = ".restore-staging";
inline constexpr std::string_view REPLACED_FOLDER_NAME = ".restore-replaced";
inline constexpr std::string_view DISCARDED_FOLDER_NAME = ".restore-discarded";
// The record a swap keeps of itself beside those folders.
inline constexpr std::string_view SWAP_RECORD_NAME = ".restore-swap";
bool is_restore_folder_name(std::string_view name);
// A top-level name a backup never holds and a restore never writes: either of those.
bool is_reserved_top_level_name(std::string_view name);
inline constexpr std::uint64_t SPACE_MARGIN_BYTES = 64ull << 20;
// A label is stored no longer than this (cut at a character boundary), so that every manifest
// stays far below the size the listing reads.
inline constexpr std::size_t kMaxLabelBytes = 1024;
// How many paths of left-out files a backup records, and how long each may be.
inline constexpr std::size_t kLeftOutPathsKept = 5;
inline constexpr std::size_t kMaxLeftOutPathBytes = 1024;

enum class BackupPhase : std::uint8_t { examining, savingWorld, archiving, verifying };

struct BackupProgress {
  BackupPhase phase = BackupPhase::examining;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;

  bool operator==(const BackupProgress&) const = default;
};

// {"phase": "archiving", "done": 3, "total": 10, "bytesDone": 4096, "bytesTotal": 81920}
json::Value serialize_backup_progress(const BackupProgress& progress);
std::string_view backup_phase_name(BackupPhase phase);

using BackupProgressFn = std::function<void(const BackupProgress&)>;

// What the manifest records about the server and the application.
struct BackupSource {
  std::string server_id;
  std::string server_name;
  std::string app_version;
  std::optional<std::string> minecraft_version;
  std::optional<std::string> platform;
};

// The points of a backup after which a test can make it fail (see BackupRequest::fault).
enum class BackupStep : std::uint8_t {
  archive_created,  // the in-progress archive file exists
  archive_written,  // entries, central directory and end records are written
  archive_measured,
  archive_hashed,
  archive_checked,
  manifest_written,  // the manifest is on disk under its temporary name
  archive_renamed,   // the archive has its final name
  manifest_renamed,  // the manifest has its final name
};

struct BackupRequest {
  std::filesystem::path server_folder;
  std::filesystem::path backups_folder;  // callers pass <server folder>/backups
  std::string label;
  BackupSource source;
  ConsistencyControl* control = nullptr;
  BackupReason reason = BackupReason::Manual;

  // How entries are compressed: `threads.post` hands jobs to the blocking pool (empty: all on
  // the calling thread); the budget bounds the buffers in flight.
  zip::ParallelOptions threads;
  // Seams for tests; the defaults are the system's.
  const platform::Clock* clock = nullptr;
  platform::FreeSpaceQuery free_space;
  // Called after each step; an error returned fails that step as the system's error would.
  std::function<std::optional<platform::IoError>(BackupStep)> fault;
};

// What the caller learns beside the result, filled whether the backup succeeds or not.
struct BackupReport {
  // Files that were listed but not archived: they could not be opened or read, or their name
  // cannot be stored so that a restore puts them back (each logged at WARN with its path).
  std::uint64_t skipped_files = 0;
  // Links the walk passed by: never followed, never stored.
  std::uint64_t skipped_links = 0;
  // The first kLeftOutPathsKept paths of both, in archive order.
  std::vector<std::string> skipped_paths;
  // Why switching world saving back on failed, when it did.
  std::optional<std::string> resume_error;
};

// Writes one backup: the archive of the server folder under a fresh id, checked, then renamed
// into place and described by its manifest (the label cut to kMaxLabelBytes; the files and links
// left out counted and the first of their paths named). The archive is streamed to a temporary name
// created exclusively in the backups folder, forced to disk before its rename; a failure
// removes it. No file is followed through a link, and only regular files are archived.
BackupResult<Backup> create_backup_archive(const BackupRequest& request, const BackupProgressFn& progress);
BackupResult<Backup> create_backup_archive(const BackupRequest& request, const BackupProgressFn& progress,
                                           BackupReport& report);

// The id for a creation time: "backup-" + seconds + "-" + milliseconds as three digits.
std::string backup_id(std::uint64_t created_ms);
// Whether a name is one backup_id gives: "backup-{seconds}-{three digits}".
bool is_backup_id(std::string_view name);

// Bytes of free space a backup of `total` listed bytes asks for: 0.9 × total + the margin.
std::uint64_t space_needed_for_backup(std::uint64_t total);

}  // namespace varn::backup
