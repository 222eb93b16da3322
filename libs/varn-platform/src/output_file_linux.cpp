/*
 * Writes a file from the start or at its end, through a descriptor the object owns. Both create
 * and append fill an object the caller passes in, and an empty optional means success. Without an
 * open file, writing and syncing fail with EBADF, while size gives 0 and close succeeds.
 */
#include "varn/platform/output_file.hpp"

#include "write_whole_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <utility>

namespace varn::platform {

std::optional<IoError> OutputFile::create(const std::filesystem::path& path, OutputFile& out) {
  // Whatever out held is closed first, so after a failed open it holds no file.
  out = OutputFile();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return IoError::from_os(errno);
  out.fd_ = fd;
  return std::nullopt;
}

std::optional<IoError> OutputFile::append(const std::filesystem::path& path, OutputFile& out) {
  out = OutputFile();
  // O_APPEND moves each write to the current end, even if another process has added to the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return IoError::from_os(errno);
  out.fd_ = fd;
  return std::nullopt;
}

std::uint64_t OutputFile::size() const noexcept {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<IoError> OutputFile::write_all(std::span<const char> bytes) {
  // Checked here because write_whole makes no system call for an empty span and would report
  // success.
  if (fd_ < 0) return IoError::from_os(EBADF);
  return detail::write_whole(fd_, bytes);
}

std::optional<IoError> OutputFile::sync() {
  if (fd_ < 0) return IoError::from_os(EBADF);
  if (::fsync(fd_) != 0) return IoError::from_os(errno);
  return std::nullopt;
}

std::optional<IoError> OutputFile::close() {
  if (fd_ < 0) return std::nullopt;
  // Cleared before the result is known, so the destructor cannot close the number again.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return IoError::from_os(errno);
  return std::nullopt;
}

}  // namespace varn::platform
