/*
 * Opens a direct child of a folder and lists a folder's entries, in both cases relative to an open
 * descriptor and without following links. A caller can walk down a tree by listing a folder, then
 * opening the entries marked as folders.
 */
#include "varn/platform/folder_listing.hpp"

#include "io/handle_access_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace varn::platform {

Result<Folder, IoError> open_subfolder(const Folder& parent, const std::filesystem::path& name) {
  int fd;
  do {
    fd = ::openat(detail::fd_of(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int code = errno;
    struct stat st {};
    // Linux answers ENOTDIR for a link when O_DIRECTORY and O_NOFOLLOW are combined, just as for a
    // plain file, so a second look at the entry tells the two apart.
    if ((code == ELOOP || code == ENOTDIR) &&
        ::fstatat(detail::fd_of(parent), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return IoError::custom(IoErrorKind::not_regular_file, "a link, which is not followed here");
    }
    return IoError::from_os(code);
  }
  return detail::HandleAccess::make<Folder>(detail::Handle(fd));
}

Result<std::vector<ListedEntry>, IoError> list_folder(const Folder& folder) {
  // A descriptor of our own for the stream: closedir closes it, and the folder may be O_PATH.
  const int fd = ::openat(detail::fd_of(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return IoError::from_os(errno);
  // On success the stream owns fd, yet fd stays usable for fstatat until closedir.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(fd);
    return IoError::from_os(code);
  }
  std::vector<ListedEntry> entries;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // which.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      const int code = errno;
      ::closedir(dir);
      if (code != 0) return IoError::from_os(code);
      return entries;
    }
    if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
    struct stat st {};
    // An entry that cannot be examined, perhaps deleted since readdir, is left out instead of
    // failing the listing.
    if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ListedEntry entry;
    entry.name = item->d_name;
    entry.kind = S_ISREG(st.st_mode)   ? ListedKind::regular_file
                 : S_ISDIR(st.st_mode) ? ListedKind::folder
                 : S_ISLNK(st.st_mode) ? ListedKind::link
                                       : ListedKind::other;
    // Nanoseconds since the epoch: 2 s and 5 ns become 2000000005.
    entry.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (entry.kind == ListedKind::regular_file) entry.size = static_cast<std::uint64_t>(st.st_size);
    entries.push_back(std::move(entry));
  }
}

}  // namespace varn::platform
