/*
 * Looks up, creates, opens, renames and removes entries by name relative to an open Folder, so a
 * folder moved meanwhile does not redirect the work. Lookups and removals act on a link itself,
 * and the steps down through open_subfolder refuse one. Removing a tree combines list_folder,
 * which says what is there, with a FolderChain, which supplies the open folder for any depth of
 * the current path.
 */
#include "varn/platform/folder_tree.hpp"

#include "io/handle_access_linux.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace varn::platform {
namespace {

IoError link_refused() { return IoError::custom(IoErrorKind::not_regular_file, "a link, which is not followed here"); }

ListedKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return ListedKind::regular_file;
  if (S_ISDIR(mode)) return ListedKind::folder;
  if (S_ISLNK(mode)) return ListedKind::link;
  return ListedKind::other;
}

// The system calls need a terminating zero, which a string_view does not promise.
std::string plain(std::string_view name) { return std::string(name); }

}  // namespace

Result<std::optional<ListedKind>, IoError> entry_kind_at(const Folder& folder, std::string_view name) {
  struct stat info;
  if (::fstatat(detail::fd_of(folder), plain(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing entry is an answer, not an error: the optional comes back empty.
    if (errno == ENOENT) return std::optional<ListedKind>();
    return IoError::from_os(errno);
  }
  return std::optional<ListedKind>(kind_of(info.st_mode));
}

Result<Folder, IoError> open_beneath(const Folder& folder, const std::vector<std::string>& components) {
  // Starting from a duplicate leaves the caller's folder untouched and makes an empty component
  // list return that same folder.
  auto current = folder.duplicate();
  if (!current) return current.error();
  Folder at = std::move(current.value());
  for (const std::string& component : components) {
    auto next = open_subfolder(at, component);
    if (!next) return next.error();
    at = std::move(next.value());
  }
  return at;
}

Result<void, IoError> make_folder_at(const Folder& folder, std::string_view name) {
  if (::mkdirat(detail::fd_of(folder), plain(name).c_str(), 0777) == 0) return {};
  int e = errno;
  // A folder already there counts as success, also when another process made it first. A link is
  // refused even if it leads to a folder; anything else reports the original EEXIST.
  if (e == EEXIST) {
    struct stat info;
    if (::fstatat(detail::fd_of(folder), plain(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(info.st_mode)) return {};
      if (S_ISLNK(info.st_mode)) return link_refused();
    }
  }
  return IoError::from_os(e);
}

Result<Folder, IoError> open_or_make_folder(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  // A trailing slash leaves an empty filename: "a/b/" becomes "a/b", so the name below is "b".
  if (normal.has_filename() == false) normal = normal.parent_path();
  std::filesystem::path parent = normal.parent_path();
  std::string name = normal.filename().string();
  // Paths such as "/", "." and ".." have no last name to create, so they are only opened.
  if (name.empty() || name == "." || name == "..") {
    return Folder::open(normal);
  }
  auto parent_folder = Folder::open(parent);
  if (!parent_folder) {
    // Only a missing parent is worth creating; other failures, such as denied access, go straight
    // back.
    if (parent_folder.error().kind() != IoErrorKind::not_found || parent == normal) return parent_folder.error();
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return IoError::from_error_code(error);
    parent_folder = Folder::open(parent);
    if (!parent_folder) return parent_folder.error();
  }
  if (auto made = make_folder_at(parent_folder.value(), name); !made) return made.error();
  // Links are allowed in the parent path, but the last component must be a real folder.
  return open_subfolder(parent_folder.value(), name);
}

Result<void, IoError> remove_file_at(const Folder& folder, std::string_view name) {
  if (::unlinkat(detail::fd_of(folder), plain(name).c_str(), 0) == 0) return {};
  return IoError::from_os(errno);
}

Result<void, IoError> remove_tree_at(const Folder& folder, std::string_view name) {
  std::string top = plain(name);
  struct stat info;
  if (::fstatat(detail::fd_of(folder), top.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return IoError::from_os(errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    // Gone since the check above is as good as removed.
    if (::unlinkat(detail::fd_of(folder), top.c_str(), 0) == 0 || errno == ENOENT) return {};
    return IoError::from_os(errno);
  }
  // Depth first without recursion: each level keeps its listing and the chain the folders, so
  // neither a path's length nor the descriptors a process may hold bound the depth.
  struct Level {
    std::vector<ListedEntry> entries;
    // Index of the first entry not yet handled, so a level resumes where it stopped once a
    // subfolder is done.
    std::size_t next = 0;
  };
  FolderChain chain(folder);
  std::vector<std::string> path;
  std::vector<Level> levels;
  // Pushes one name and one level, which keeps path and levels equally long whenever the loop
  // below continues.
  auto enter = [&](std::string entry) -> Result<void, IoError> {
    path.push_back(std::move(entry));
    auto opened = chain.at(path, path.size());
    if (!opened) return opened.error();
    auto listing = list_folder(*opened.value());
    if (!listing) return listing.error();
    levels.push_back({std::move(listing.value()), 0});
    return {};
  };
  // Removes entry from the folder reached by the first depth names of path; depth 0 is the folder
  // passed in by the caller.
  auto remove_in = [&](std::size_t depth, const std::string& entry, int flags) -> Result<void, IoError> {
    auto in = chain.at(path, depth);
    if (!in) return in.error();
    if (::unlinkat(detail::fd_of(*in.value()), entry.c_str(), flags) != 0 && errno != ENOENT) {
      return IoError::from_os(errno);
    }
    return {};
  };
  if (auto entered = enter(top); !entered) return entered.error();
  while (!levels.empty()) {
    Level& at = levels.back();
    if (at.next < at.entries.size()) {
      // Advanced before entering, because enter grows levels and may leave the reference at
      // dangling.
      ListedEntry& entry = at.entries[at.next++];
      auto done = entry.kind == ListedKind::folder ? enter(std::move(entry.name))
                                                   : remove_in(path.size(), entry.name, 0);
      if (!done) return done.error();
      continue;
    }
    // The level is empty now, so its folder goes from its parent. With path {"top", "sub"}, "sub"
    // is removed at depth 1, then "top" at depth 0, which ends the loop.
    if (auto removed = remove_in(path.size() - 1, path.back(), AT_REMOVEDIR); !removed) return removed.error();
    path.pop_back();
    levels.pop_back();
  }
  return {};
}

Result<void, IoError> rename_at(const Folder& from, std::string_view from_name, const Folder& to,
                                std::string_view to_name, bool replace) {
  std::string a = plain(from_name), b = plain(to_name);
  // With RENAME_NOREPLACE the kernel itself fails with EEXIST if the target exists, leaving no gap
  // between a check and the rename.
  unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (::syscall(SYS_renameat2, detail::fd_of(from), a.c_str(), detail::fd_of(to), b.c_str(), flags) == 0) return {};
  return IoError::from_os(errno);
}

}  // namespace varn::platform
