// The steps of a restore, in the order the driver (restore.cpp) runs them: the plan, where the
// backup is checked and the staging folder made (restore_plan.cpp); the safety snapshot taken
// and checked (restore_snapshot.cpp); the archive unpacked into the staging folder and checked
// (restore_stage.cpp); the live files the snapshot lacks found (restore_carry.cpp); and the swap,
// and the settling of one cut short (restore_swap.cpp), from its record (restore_swap_record.cpp).
// Here is what they share.
#pragma once

#include "varn/backup/restore.hpp"
#include "varn/platform/folder.hpp"
#include "varn/platform/folder_listing.hpp"
#include "varn/platform/folder_tree.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/platform/regular_file.hpp"
#include "varn/result.hpp"
#include "varn/zip/reader.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::backup::detail {

// A path below a folder, one name per folder.
using Components = std::vector<std::string>;

inline constexpr std::string_view kRestoreTarget = "varn_backup::restore";

// What a test has a step fail with.
inline std::optional<platform::IoError> fault_at(const RestoreOptions& options, RestorePoint point,
                                                 std::string_view name = {}) {
  return options.fault ? options.fault(point, name) : std::nullopt;
}

inline platform::IoError still_running() {
  return platform::IoError::custom(platform::IoErrorKind::other, "the server is still running");
}

// The components joined with "/", as an archive names them.
inline std::string join(const Components& components) {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) out += '/';
    out += components[i];
  }
  return out;
}

// Where a restore works, held open to its end. The staged items and the old ones are only ever
// renamed into and out of the server folder, so they live on its own file system: beside the
// backups when those are on it, else in the server folder itself.
struct RestorePlan {
  platform::Folder live;
  platform::Folder backups;
  bool beside_backups = false;
  platform::RegularFile archive;  // the backup's, its reader let go while the snapshot is made
  platform::Folder staging;       // the folder itself, not its name, is checked and used

  // Where the staging folder, the old items and the swap's record lie.
  const platform::Folder& parent() const { return beside_backups ? backups : live; }
  void remove_staging() const { (void)platform::remove_tree_at(parent(), STAGING_FOLDER_NAME); }
};

// Removes the folder `name` only when it is empty (a folder that holds nothing of anyone's).
inline Result<void, platform::IoError> remove_empty_folder_at(const platform::Folder& parent, std::string_view name) {
  auto kind = platform::entry_kind_at(parent, name);
  if (!kind) return kind.error();
  if (kind.value() != platform::ListedKind::folder) return {};
  auto folder = platform::open_subfolder(parent, std::string(name));
  if (!folder) return folder.error();
  auto listing = platform::list_folder(folder.value());
  if (!listing) return listing.error();
  if (!listing.value().empty()) return platform::IoError::from_os(ENOTEMPTY);
  return platform::remove_tree_at(parent, name);
}

// The backup checked, its unpacked size measured and room for it found, leftovers of an
// earlier restore cleared and a fresh staging folder made on the server folder's file system.
BackupResult<RestorePlan> plan_restore(platform::Folder live, const std::filesystem::path& server_folder,
                                       const std::filesystem::path& backups_folder, const Backup& backup,
                                       const RestoreOptions& options);

// The snapshot of the server folder as it is, through the backup's own creation.
BackupResult<Backup> take_safety_snapshot(const std::filesystem::path& server_folder,
                                          const std::filesystem::path& backups_folder, const Backup& backup,
                                          const BackupSource& source, ConsistencyControl& control,
                                          const RestoreProgressFn& progress, const RestoreOptions& options);

// The names a safety snapshot holds, in its archive's order (the order backups write their
// entries in), spooled to a file in the staging folder that has no name: a world of any number
// of files costs a buffer of memory. Asked about paths in that same order, front to back.
class HeldNames {
 public:
  static BackupResult<HeldNames> spool(const zip::Reader& snapshot, const platform::Folder& staging);

  // Whether the snapshot holds the file at `path` (components joined with "/"); each path asked
  // about comes after the one before it.
  Result<bool, platform::IoError> holds(std::string_view path);

 private:
  explicit HeldNames(platform::RegularFile file) : file_(std::move(file)) {}
  Result<bool, platform::IoError> next();  // the next name into current_; false at the end
  Result<bool, platform::IoError> fill(std::size_t bytes);

  platform::RegularFile file_;
  std::string buffer_;  // read from the file, from `at_` on not yet taken
  std::size_t at_ = 0;
  std::string current_;
  bool started_ = false;
  bool ended_ = false;
};

// The snapshot found in the list of backups as it was made, and the names it holds.
BackupResult<HeldNames> check_safety_snapshot(const std::filesystem::path& backups_folder, const Backup& snapshot,
                                              const platform::Folder& staging, const RestoreOptions& options);

// A reader over an archive held open. A reader holds the whole central directory (hundreds of
// bytes an entry), so a restore holds no more than one at a time.
BackupResult<zip::Reader> read_archive(const platform::RegularFile& file);

struct Unpacked {
  std::uint64_t files = 0;
  std::vector<std::string> top_level;  // distinct, sorted by their bytes
};
// Every name checked, then every file written into the staging folder and synced.
BackupResult<Unpacked> extract_to_staging(const Backup& backup, const zip::Reader& reader,
                                          const platform::Folder& staging, const RestoreProgressFn& progress,
                                          const RestoreOptions& options);
// Each file entry arrived as a regular file in the staging folder.
BackupResult<void> check_extracted(const zip::Reader& reader, const platform::Folder& staging,
                                   const RestoreOptions& options);

// The live files below the top-level `names` (sorted) that the swap would take away and the
// snapshot does not hold: carried back into the restored tree, or the restore refused.
BackupResult<std::vector<Components>> files_to_carry_back(const platform::Folder& live, const platform::Folder& staging,
                                                          const std::vector<std::string>& names, HeldNames& held);

// What the swap moves, as its record keeps it.
struct SwapRecord {
  std::string label;                // of the backup being restored, for the notice
  std::vector<std::string> items;   // top-level names staged, in the order they are swapped
  std::vector<Components> carried;  // live files the snapshot lacks, moved into the new tree
};
// The record written under a fresh name, synced, renamed into place and the folder synced.
Result<void, platform::IoError> write_swap_record(const platform::Folder& parent, const SwapRecord& record);
// Nothing when `parent` holds no record; an error when it holds one that cannot be read.
Result<std::optional<SwapRecord>, platform::IoError> read_swap_record(const platform::Folder& parent);

struct SwapFailure {
  BackupError error;
  bool server_modified = false;  // the server folder is no longer as it was
};
// The server checked stopped once more, the record written, then every item swapped in. A swap
// that fails before its commit point is undone; past it, or when even the undoing fails, it is
// left with its record for the next open to finish.
Result<void, SwapFailure> swap_into_place(const RestorePlan& plan, const SwapRecord& record,
                                          ConsistencyControl& control, const RestoreOptions& options);
// The old items deleted, now or, when the caller asks and they lie beside the backups, later.
void discard_replaced(const RestorePlan& plan, const RestoreOptions& options);

}  // namespace varn::backup::detail
