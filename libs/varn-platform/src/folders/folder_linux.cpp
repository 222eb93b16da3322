/*
 * Opens, duplicates and syncs directories, each through a Handle that owns the descriptor. The
 * system calls behind duplicate and sync are shared with the file classes in detail.
 */
#include "varn/platform/folder.hpp"

#include "io/descriptor_io_linux.hpp"
#include "io/handle_access_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace varn::platform {

Result<Folder, IoError> Folder::open(const std::filesystem::path& path) {
  // A bare relative name has an empty parent path, which must open as the current folder.
  const char* p = path.empty() ? "." : path.c_str();
  int fd;
  do {
    fd = ::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::from_os(errno);
  return Folder(detail::Handle(fd));
}

Result<Folder, IoError> Folder::duplicate() const {
  auto copy = detail::duplicate(handle_.get());
  if (!copy) return std::move(copy).error();
  // The copy is a bare int until the Handle takes it over.
  return Folder(detail::Handle(copy.value()));
}

Result<void, IoError> Folder::sync() const {
  // Reopened for reading: an O_PATH descriptor cannot be synced itself.
  detail::Handle readable(::openat(handle_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) return IoError::from_os(errno);
  return detail::sync(readable.get());
}

}  // namespace varn::platform
