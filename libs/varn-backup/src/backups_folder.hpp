// Opening the backups folder itself, which must not be a link: deleting or unpacking through
// it would reach a folder elsewhere.
#pragma once

#include "varn/backup/error.hpp"
#include "varn/platform/folder.hpp"
#include "varn/platform/folder_listing.hpp"
#include "varn/platform/folder_tree.hpp"

#include <filesystem>

namespace varn::backup::detail {

// The folder above `path` (links on the way followed: the caller chose the path) and the last
// name of `path`.
struct Placed {
  platform::Folder parent;
  std::filesystem::path name;
};
inline Result<Placed, platform::IoError> open_parent_of(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  std::filesystem::path parent = normal.parent_path();
  auto opened = platform::Folder::open(parent.empty() ? std::filesystem::path(".") : parent);
  if (!opened) return opened.error();
  return Placed{std::move(opened.value()), normal.filename()};
}

inline Result<platform::Folder, platform::IoError> open_no_link_folder(const std::filesystem::path& path) {
  auto placed = open_parent_of(path);
  if (!placed) return placed.error();
  return platform::open_subfolder(placed.value().parent, placed.value().name);
}

// Why the backups folder at `path` could not be opened: in words of its own when it is a link.
inline BackupError backups_folder_error(const std::filesystem::path& path, platform::IoError error) {
  if (auto placed = open_parent_of(path)) {
    auto kind = platform::entry_kind_at(placed.value().parent, placed.value().name.string());
    if (kind && kind.value() == platform::ListedKind::link) return BackupError::backups_folder_is_link(path);
  }
  return BackupError::io(std::move(error));
}

}  // namespace varn::backup::detail
