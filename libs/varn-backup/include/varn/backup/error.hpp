// The one error type of the backup engine. Texts are short lower-case sentences without a
// final full stop; the application words each variant for the user.
#pragma once

#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varn::backup {

class BackupError {
 public:
  enum class Kind : std::uint8_t {
    NotAServerDirectory,
    Damaged,
    ChecksumMismatch,
    UnsafePath,
    NotFound,
    NotEnoughSpace,
    SnapshotFailed,
    files_would_be_lost,
    backups_folder_is_link,
    lock_unusable,
    restore_unsettled,
    restore_record_unreadable,
    Io,
  };

  static BackupError not_a_server_directory(std::filesystem::path path);
  static BackupError damaged(std::string text);
  static BackupError checksum_mismatch();
  static BackupError unsafe_path();
  static BackupError not_found(std::string id);
  static BackupError not_enough_space(std::uint64_t needed, std::uint64_t available);
  static BackupError snapshot_failed(std::string text);
  // `count` files of the server folder that the safety snapshot does not hold would be replaced;
  // `first` names a few of them.
  static BackupError files_would_be_lost(std::uint64_t count, std::vector<std::string> first);
  // The backups folder at `path` is a link: nothing is written or read through it.
  static BackupError backups_folder_is_link(std::filesystem::path path);
  // The lock file at `path` that holds the folder against other programs cannot be used, for
  // `error`: nothing is done without it.
  static BackupError lock_unusable(std::filesystem::path path, platform::IoError error);
  // The record of a restore cut short in its swap stands at `path` (relative to the server
  // folder): it could be neither finished nor put back, or it cannot be read.
  static BackupError restore_unsettled(std::filesystem::path path);
  static BackupError restore_record_unreadable(std::filesystem::path path);
  static BackupError io(platform::IoError error);

  Kind kind() const noexcept { return kind_; }
  // NotAServerDirectory, backups_folder_is_link, lock_unusable, restore_unsettled, restore_record_unreadable
  const std::filesystem::path& path() const noexcept { return path_; }
  const std::string& text() const noexcept { return text_; }       // Damaged, SnapshotFailed, NotFound (the id)
  std::uint64_t needed() const noexcept { return needed_; }        // NotEnoughSpace
  std::uint64_t available() const noexcept { return available_; }  // NotEnoughSpace
  const std::optional<platform::IoError>& io_error() const noexcept { return io_; }  // Io, lock_unusable
  std::uint64_t lost_count() const noexcept { return needed_; }                      // files_would_be_lost
  const std::vector<std::string>& lost_paths() const noexcept { return paths_; }     // files_would_be_lost

 private:
  explicit BackupError(Kind kind) : kind_(kind) {}
  BackupError(Kind kind, std::filesystem::path path) : kind_(kind), path_(std::move(path)) {}
  BackupError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::filesystem::path path_;
  std::string text_;
  std::uint64_t needed_ = 0;
  std::uint64_t available_ = 0;
  std::optional<platform::IoError> io_;
  std::vector<std::string> paths_;
};

// "{path} is not a server directory", "the backup archive is damaged: {text}", ...
std::string fmt_backup_error(const BackupError& error);

template <class T>
using BackupResult = Result<T, BackupError>;

}  // namespace varn::backup
