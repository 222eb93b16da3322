/*
 * Owns a file opened for writing, either emptied or appended to, and passes on errors from
 * writing, syncing and closing. Calls that need an open file answer EBADF without one, while size
 * answers 0.
 */
#include "varn/platform/output_file.hpp"

#include "io/handle_access_linux.hpp"
#include "io/write_whole_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <utility>

namespace varn::platform {

std::optional<IoError> OutputFile::create(const std::filesystem::path& path, OutputFile& out) {
  // Emptied first, so a failed open leaves out without a file and not with its earlier one.
  out = OutputFile();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return IoError::from_os(errno);
  out.handle_.reset(fd);
  return std::nullopt;
}

std::optional<IoError> OutputFile::append(const std::filesystem::path& path, OutputFile& out) {
  out = OutputFile();
  // With O_APPEND the kernel moves to the current end before each write, even when another process
  // has appended meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return IoError::from_os(errno);
  out.handle_.reset(fd);
  return std::nullopt;
}

std::uint64_t OutputFile::size() const noexcept {
  struct stat st {};
  // A result of 0 can therefore mean an empty file, no open file or a failed fstat.
  if (!handle_ || ::fstat(handle_.get(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<IoError> OutputFile::write_all(std::span<const char> bytes) {
  if (!handle_) return IoError::from_os(EBADF);
  return detail::write_whole(handle_.get(), bytes);
}

std::optional<IoError> OutputFile::sync() {
  if (!handle_) return IoError::from_os(EBADF);
  if (::fsync(handle_.get()) != 0) return IoError::from_os(errno);
  return std::nullopt;
}

std::optional<IoError> OutputFile::close() {
  if (int code = detail::close_reporting(handle_)) return IoError::from_os(code);
  return std::nullopt;
}

}  // namespace varn::platform
