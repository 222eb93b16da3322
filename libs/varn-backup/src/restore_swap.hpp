// The swap of a restore as a transaction that survives the end of the program. Before its first
// rename the swap writes a record of itself beside the staging folder and syncs it; the record
// lists what goes where, so whoever meets it next can bring the folder wholly to the new state
// (or, failing that, wholly back) from the record and what is on disk. Each step looks at the
// disk first and skips what is done, so a run cut short at any point is finished by the next.
#pragma once

#include "varn/backup/restore.hpp"

#include "varn/platform/folder.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace varn::backup::detail {

using Components = std::vector<std::string>;

inline constexpr std::string_view kSwapTarget = "varn_backup::restore";

struct SwapRecord {
  std::string label;                // of the backup being restored, for the notice
  std::vector<std::string> items;   // top-level names staged, in the order they are swapped
  std::vector<Components> carried;  // live files the snapshot lacks, moved into the new tree
};

// The folders of a swap: the server folder, and where the staging folder, the replaced folder
// and the record live (the backups folder when it is on the server folder's file system, else
// the server folder itself).
struct SwapFolders {
  const platform::Folder& live;
  const platform::Folder& parent;
  // The staging folder as the restore holds it since it made it; none: opened by its name.
  const platform::Folder* staging = nullptr;
};

// Why a backup or a restore of a folder whose swap is not settled does not start.
inline platform::IoError unsettled_swap_error() {
  return platform::IoError::custom(platform::IoErrorKind::other,
                                   "an earlier restore of this folder was cut short and is not settled");
}

// The record written under a fresh name, synced, renamed into place and the folder synced.
Result<void, platform::IoError> write_swap_record(const platform::Folder& parent, const SwapRecord& record);
// Nothing when `parent` holds no record; an error when it holds one that cannot be read.
Result<std::optional<SwapRecord>, platform::IoError> read_swap_record(const platform::Folder& parent);

// Every staged item moved in (the old one of its name moved aside first), then the carried
// files moved into the new tree.
Result<void, platform::IoError> swap_forward(const SwapFolders& at, const SwapRecord& record,
                                             const RestoreOptions& options);
// The reverse: carried files back into the old items, each new item back into the staging
// folder and each old one back in its place.
Result<void, platform::IoError> swap_back(const SwapFolders& at, const SwapRecord& record,
                                          const RestoreOptions& options);
// After a swap brought wholly one way: the server folder's file system synced, the replaced
// folder renamed to the discarded folder and the record removed, that removal synced. What the
// staging and discarded folders hold is then only garbage, left to the caller.
Result<void, platform::IoError> end_swap(const SwapFolders& at, const RestoreOptions& options);

}  // namespace varn::backup::detail
