/*
 * Opens an existing file for reading, owns its descriptor and refuses folders. A descriptor of -1
 * means no file, which is the state after a failed open, a move or close.
 */
#include "varn/platform/read_only_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace varn::platform {

ReadOnlyFile::~ReadOnlyFile() { close(); }

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  // Without this test a self-move would close the file and lose it.
  if (this != &other) {
    close();
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

ReadOnlyFile ReadOnlyFile::open(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = std::error_code(errno, std::system_category());
    return {};
  }
  // Linux opens a folder for reading; Windows refuses it, and callers expect a file.
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // If fstat failed, st is still all zero and not a folder, so errno is chosen. It is saved
    // before close, which may change it.
    int code = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    error = std::error_code(code, std::system_category());
    return {};
  }
  return ReadOnlyFile(fd);
}

void ReadOnlyFile::close() noexcept {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

}  // namespace varn::platform
