#include "varn/platform/file_lock.hpp"

#include "io/handle_access_linux.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <utility>

namespace varn::platform {

namespace {

// Opens `name` in `dir` (made when missing, never through a link) and locks it, waiting or not.
// The previous holder removes the file before it lets go; a lock on a file that is no longer at
// the name guards nothing, so it starts again with the name's current file. Nothing when it
// would have to wait.
IoResult<std::optional<detail::Handle>> lock_at(int dir, const char* name, bool wait) {
  const int open_flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (wait ? 0 : O_NONBLOCK);
  for (;;) {
    int fd;
    do {
      fd = ::openat(dir, name, open_flags, 0644);
    } while (fd < 0 && errno == EINTR);
    detail::Handle handle(fd);
    if (!handle) return IoError::from_os(errno);
    int rc;
    do {
      rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (!wait && errno == EWOULDBLOCK) return std::optional<detail::Handle>();
      return IoError::from_os(errno);
    }
    struct stat held {
    }, current{};
    if (::fstat(fd, &held) == 0 && ::fstatat(dir, name, &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
      return std::optional<detail::Handle>(std::move(handle));
    }
  }
}

enum class Cleared { nothing_there, cleared, busy };

// Takes away what stands at a lock file's name and is no lock file: a link (never followed),
// a named pipe, a socket or an empty folder, none of which holds anything of anyone's. Anything
// else is refused. Done holding the folder itself locked, so that two programs clearing the name
// at once cannot take away the fresh lock file of the other; busy when another one is at it.
IoResult<Cleared> clear_lock_name(int dir, const char* name) {
  detail::Handle folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return IoError::from_os(errno);
  int rc;
  do {
    rc = ::flock(folder.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return Cleared::busy;
    return IoError::from_os(errno);
  }
  struct stat info {};
  if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Cleared::nothing_there;
    return IoError::from_os(errno);
  }
  if (S_ISREG(info.st_mode)) return Cleared::nothing_there;
  if (S_ISLNK(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return IoError::from_os(errno);
    return Cleared::cleared;
  }
  if (S_ISDIR(info.st_mode)) {
    if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return Cleared::cleared;
    if (errno == ENOTEMPTY || errno == EEXIST) {
      return IoError::custom(IoErrorKind::not_regular_file,
                             "a folder with something in it stands at the lock file's name");
    }
    return IoError::from_os(errno);
  }
  return IoError::custom(IoErrorKind::not_regular_file, "a device stands at the lock file's name");
}

}  // namespace

IoResult<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  auto locked = lock_at(AT_FDCWD, path.c_str(), true);
  if (!locked) return std::move(locked).error();
  return FileLock(std::move(*locked.value()), path);
}

IoResult<std::optional<FileLock>> FileLock::try_acquire_at(const Folder& folder, std::string_view name) {
  const std::string file(name);
  const int dir = detail::fd_of(folder);
  // A name taken again and again by something that is no lock file (something keeps putting
  // it back) is given up on.
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat info {};
    if (::fstatat(dir, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)) {
      // Never opened: a device or a pipe may do something when it is.
      auto cleared = clear_lock_name(dir, file.c_str());
      if (!cleared) return std::move(cleared).error();
      if (cleared.value() == Cleared::busy) return std::optional<FileLock>();
      continue;
    }
    auto locked = lock_at(dir, file.c_str(), false);
    if (!locked) {
      // Replaced by a link or a folder since it was looked at.
      const auto code = locked.error().os_code();
      if (code == ELOOP || code == EISDIR || code == ENXIO) continue;
      return std::move(locked).error();
    }
    if (!locked.value()) return std::optional<FileLock>();
    // Put there since it was looked at: taken away on the next round.
    struct stat held {};
    if (::fstat(locked.value()->get(), &held) != 0) return IoError::from_os(errno);
    if (!S_ISREG(held.st_mode)) continue;
    auto kept = folder.duplicate();
    if (!kept) return std::move(kept).error();
    return std::optional<FileLock>(FileLock(std::move(*locked.value()), file, std::move(kept.value())));
  }
  return IoError::custom(IoErrorKind::not_regular_file, "something keeps taking the lock file's name");
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::move(other.handle_);
    path_ = std::move(other.path_);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  if (!handle_) return;
  // Removed before it is let go: a process waiting on this file finds it gone and starts over.
  ::unlinkat(folder_ ? detail::fd_of(*folder_) : AT_FDCWD, path_.c_str(), 0);
  handle_.reset();
}

}  // namespace varn::platform
