/*
 * Reads and writes whole files by path and wraps folder, rename and copy calls, with system
 * failures returned as IoError values. The two yes-or-no checks fold an error into false.
 */
#include "varn/platform/file_io.hpp"

#include "io/handle_access_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <cstdio>

namespace varn::platform {
using detail::Handle;

IoResult<std::string> read_file(const std::filesystem::path& path) {
  Handle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return IoError::from_os(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError::from_os(errno);
  // Linux lets a folder be opened for reading, so it is refused here.
  if (S_ISDIR(st.st_mode)) return IoError::from_os(EISDIR);
  std::string out;
  char buf[65536];
  // Goes on to end of file without trusting st_size, which is zero for many files in /proc.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_os(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

IoStatus write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  // O_TRUNC drops the old content at once; a later failure leaves the file empty or partial.
  Handle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return IoError::from_os(errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_os(errno);
    }
    // A write may take fewer bytes than asked, so the rest goes out on the next round.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return IoError::from_os(errno);
  // Closed explicitly because a destructor could not return the error.
  if (int code = detail::close_reporting(fd)) return IoError::from_os(code);
  return std::nullopt;
}

IoStatus sync_directory(const std::filesystem::path& dir) {
  // An empty path, as parent_path() gives for a bare file name, means the current folder.
  Handle fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return IoError::from_os(errno);
  if (::fsync(fd.get()) != 0) return IoError::from_os(errno);
  return std::nullopt;
}

IoStatus rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Works only within one file system; across two, rename fails with EXDEV.
  if (std::rename(from.c_str(), to.c_str()) != 0) return IoError::from_os(errno);
  return std::nullopt;
}

IoStatus create_folders(const std::filesystem::path& dir) {
  std::error_code ec;
  // Folders that already exist are no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return IoError::from_error_code(ec);
  return std::nullopt;
}

IoStatus copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return IoError::from_error_code(ec);
  return std::nullopt;
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace varn::platform
