/*
 * Opens regular files only and reads them whole under a size cap. Both ways of opening go through
 * open_checked, which refuses folders, pipes, sockets and devices and returns the handle with the
 * size seen at that moment. read_all uses that size for an early refusal and to reserve memory,
 * but judges the cap by the bytes it really reads. The read_regular_file functions chain the two
 * steps.
 */
#include "varn/platform/regular_file.hpp"

#include "varn/platform/folder.hpp"

#include "io/handle_access_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace varn::platform {
namespace {

std::string not_regular_text(mode_t mode) {
  if (S_ISFIFO(mode)) return "not a regular file (a named pipe)";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "not a regular file (a device)";
  if (S_ISSOCK(mode)) return "not a regular file (a socket)";
  return "not a regular file";
}

// O_NONBLOCK keeps a named pipe without a writer from blocking the open; the type check that
// follows refuses it before anything is read.
Result<std::pair<detail::Handle, std::uint64_t>, IoError> open_checked(int dir_fd, const char* path,
                                                                       FollowLinks follow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // O_NOFOLLOW covers only the last component; links among the folders leading to it are still
  // followed.
  if (follow == FollowLinks::no) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::openat(dir_fd, path, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Kept because the fstatat calls below may change errno.
    int code = errno;
    if (code == ELOOP && follow == FollowLinks::no) {
      struct stat st {};
      // ELOOP also arises from too many links earlier in the path, so the entry itself must prove
      // to be a link before the error says so.
      if (::fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return IoError::custom(IoErrorKind::not_regular_file, "a link, which is not followed here");
    }
    // A socket, or a device without a driver, cannot even be opened; say what it is.
    if (code == ENXIO || code == ENODEV) {
      struct stat st {};
      // Looks at the same thing the open aimed at: the link itself or its target.
      int at = follow == FollowLinks::no ? AT_SYMLINK_NOFOLLOW : 0;
      if (::fstatat(dir_fd, path, &st, at) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return IoError::custom(IoErrorKind::not_regular_file, not_regular_text(st.st_mode));
    }
    return IoError::from_os(code);
  }
  detail::Handle handle(fd);
  struct stat st {};
  // Checks the opened descriptor, not the path, so the answer holds for what will be read even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return IoError::from_os(errno);
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return IoError::from_os(EISDIR);
    return IoError::custom(IoErrorKind::not_regular_file, not_regular_text(st.st_mode));
  }
  int fl = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was wanted only for the open; the other status flags are kept as read.
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return IoError::from_os(errno);
  return std::pair<detail::Handle, std::uint64_t>(std::move(handle), static_cast<std::uint64_t>(st.st_size));
}

}  // namespace

Result<RegularFile, IoError> RegularFile::open(const std::filesystem::path& path, FollowLinks follow) {
  auto opened = open_checked(AT_FDCWD, path.c_str(), follow);
  if (!opened) return std::move(opened).error();
  return RegularFile(std::move(opened->first), opened->second);
}

Result<RegularFile, IoError> RegularFile::open_at(const Folder& folder, const std::filesystem::path& name,
                                                  FollowLinks follow) {
  auto opened = open_checked(detail::fd_of(folder), name.c_str(), follow);
  if (!opened) return std::move(opened).error();
  return RegularFile(std::move(opened->first), opened->second);
}

Result<std::string, IoError> RegularFile::read_all(std::uint64_t max_bytes) {
  if (!is_open()) return IoError::from_os(EBADF);
  auto too_large = [&] {
    return IoError::custom(IoErrorKind::too_large, "larger than the limit of " + describe_byte_cap(max_bytes));
  };
  // Refuses early by the size at opening, before memory is reserved or anything is read.
  if (size_ > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  // One byte past the cap tells a file at the cap from a longer (or growing) one.
  const std::uint64_t limit = max_bytes + 1;
  char buf[65536];
  // With a cap of 10 the limit is 11: a 10-byte file gives 10 bytes, then a read of at most 1
  // returns 0 and the text is returned. If the file has grown to 11 bytes, the limit is reached
  // and the loop ends in too_large.
  while (out.size() < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    auto n = read_some(std::as_writable_bytes(std::span(buf, want)));
    if (!n) return std::move(n).error();
    if (n.value() == 0) return out;
    out.append(buf, n.value());
  }
  return too_large();
}

Result<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                               FollowLinks follow) {
  auto file = RegularFile::open(path, follow);
  if (!file) return std::move(file).error();
  return file->read_all(max_bytes);
}

Result<std::string, IoError> read_regular_file_at(const Folder& folder, const std::filesystem::path& name,
                                                  std::uint64_t max_bytes, FollowLinks follow) {
  auto file = RegularFile::open_at(folder, name, follow);
  if (!file) return std::move(file).error();
  return file->read_all(max_bytes);
}

// Picks the largest unit that divides the count evenly, so the text is exact: 2097152 gives "2
// MiB", 1572864 gives "1536 KiB", and 1500 stays "1500 bytes".
std::string describe_byte_cap(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace varn::platform
