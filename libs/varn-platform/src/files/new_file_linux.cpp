/*
 * Creates a file under a name that must still be free, then writes and closes it through the
 * handle it owns.
 */
#include "varn/platform/new_file.hpp"

#include "io/handle_access_linux.hpp"

#include "io/write_whole_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace varn::platform {

Result<NewFile, IoError> NewFile::create_at(const Folder& folder, std::string_view name) {
  std::string plain(name);
  int fd;
  do {
    // O_EXCL fails with EEXIST on any existing entry, even a dangling link.
    fd = ::openat(detail::fd_of(folder), plain.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::from_os(errno);
  return NewFile(detail::Handle(fd));
}

Result<void, IoError> NewFile::write_all(std::span<const char> bytes) {
  if (auto failed = detail::write_whole(handle_.get(), bytes)) return *failed;
  return {};
}

Result<void, IoError> NewFile::close() {
  const int code = detail::close_reporting(handle_);
  // On Linux the descriptor is already released when close reports EINTR, so it is neither retried
  // nor treated as a failure.
  if (code != 0 && code != EINTR) return IoError::from_os(code);
  return {};
}

}  // namespace varn::platform
