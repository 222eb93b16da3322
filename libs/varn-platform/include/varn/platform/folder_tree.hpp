// Working inside an open folder without ever following a link (listing and opening a
// subfolder are in folder_listing.hpp): opening a path of subfolders, making folders,
// removing and renaming entries. Names are single components, relative to the open folder, so a folder swapped for a
// link after it was opened cannot lead any of these elsewhere.
#pragma once

#include "varn/platform/folder.hpp"
#include "varn/platform/folder_listing.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::platform {

// The kind of the entry `name` (a link is a link); nothing when there is none.
Result<std::optional<ListedKind>, IoError> entry_kind_at(const Folder& folder, std::string_view name);

// The folder at `components` below `folder`, none of them followed when it is a link.
Result<Folder, IoError> open_beneath(const Folder& folder, const std::vector<std::string>& components);

// Makes the folder `name`; an existing folder (not a link) is success.
Result<void, IoError> make_folder_at(const Folder& folder, std::string_view name);

// Opens the folder at `path`, making it and any missing parents first. Links on the way to its
// parent are followed (the caller chose the path); a link in place of the folder itself is
// refused, as open_subfolder does.
Result<Folder, IoError> open_or_make_folder(const std::filesystem::path& path);

// Removes the file, link or empty-folder-less entry `name`: a folder is refused (EISDIR).
Result<void, IoError> remove_file_at(const Folder& folder, std::string_view name);

// The folders along a path below an open root, each opened beneath the one above it: a link on
// the way is refused, never followed. Only a few are held open at a time; one that is not is
// opened again by name from the nearest one held above it (the root at worst), so a tree of any
// depth costs a bounded number of descriptors. Paths asked for one after another share the
// folders they have in common, which are then opened once.
class FolderChain {
 public:
  // Folders below the root held open at most.
  static constexpr std::size_t kHeldFolders = 16;

  explicit FolderChain(const Folder& root) noexcept : root_(root) {}

  // The folder at the first `count` of `names` (the root for none); with `make`, missing folders
  // are made on the way. The folder stays valid until the next call.
  Result<const Folder*, IoError> at(const std::vector<std::string>& names, std::size_t count, bool make = false);

 private:
  struct Held {
    std::size_t depth;
    Folder folder;
  };
  void let_one_go();

  const Folder& root_;
  std::vector<std::string> names_;  // the path of the deepest folder held
  std::vector<Held> held_;          // by depth, all on that path
};

// Removes `name` with everything below it: a link is removed as itself, never followed.
// A missing entry is success. Any depth: no path is built, and a chain holds the folders.
Result<void, IoError> remove_tree_at(const Folder& folder, std::string_view name);

// Renames `from_name` in `from` to `to_name` in `to`. Without `replace`, an existing entry at
// the target fails with the system's "File exists".
Result<void, IoError> rename_at(const Folder& from, std::string_view from_name, const Folder& to,
                                std::string_view to_name, bool replace);

}  // namespace varn::platform
