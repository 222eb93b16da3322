// Checking a backup's archive: its SHA-256 against what its manifest says, and a full read of
// every entry. Blocking, on the calling thread; with a pool, parts of the work run at once.
#pragma once

#include "varn/backup/error.hpp"
#include "varn/backup/manifest.hpp"
#include "varn/zip/parallel.hpp"

#include <filesystem>
#include <string>

namespace varn::backup {

// The archive's SHA-256 against the manifest's (exact, lower-case hex), then a full read.
BackupResult<void> verify_backup_archive(const Backup& backup);
// The same, the entries read at once in groups on `threads.post`'s pool.
BackupResult<void> verify_backup_archive(const Backup& backup, const zip::ParallelOptions& threads);

// Reads every entry to its end. A file that is not a zip archive, or entry data that fails its
// CRC or does not decompress, is Damaged; a failing read of the file is Io.
BackupResult<void> check_archive(const std::filesystem::path& path);
BackupResult<void> check_archive(const std::filesystem::path& path, const zip::ParallelOptions& threads);

// 64 lower-case hex digits.
BackupResult<std::string> hash_file_sha256(const std::filesystem::path& path);

}  // namespace varn::backup
