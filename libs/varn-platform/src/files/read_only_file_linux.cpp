/*
 * Opens a file for reading and hands reads, size and duplication to the shared descriptor helpers.
 * Only open reports through an error_code, returning an empty object on failure; the other calls
 * return a Result.
 */
#include "varn/platform/read_only_file.hpp"

#include "io/descriptor_io_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace varn::platform {

ReadOnlyFile ReadOnlyFile::open(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  int fd;
  do {
    // O_NOCTTY keeps a terminal opened here from becoming the process's controlling terminal.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = std::error_code(errno, std::system_category());
    return {};
  }
  detail::Handle handle(fd);
  // Linux opens a folder for reading; Windows refuses it, and callers expect a file.
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // st starts zeroed, so after a failed fstat it does not look like a folder and errno is used.
    int code = S_ISDIR(st.st_mode) ? EISDIR : errno;
    error = std::error_code(code, std::system_category());
    return {};
  }
  return ReadOnlyFile(std::move(handle));
}

Result<std::size_t, IoError> ReadOnlyFile::read_some(std::span<std::byte> buffer) {
  return detail::read_some(handle_.get(), buffer);
}

Result<std::size_t, IoError> ReadOnlyFile::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
  return detail::read_at(handle_.get(), offset, buffer);
}

Result<std::uint64_t, IoError> ReadOnlyFile::size() const { return detail::size_of(handle_.get()); }

Result<ReadOnlyFile, IoError> ReadOnlyFile::duplicate() const {
  auto copy = detail::duplicate(handle_.get());
  if (!copy) return std::move(copy).error();
  // The copy gets a Handle of its own, so each object closes its own descriptor.
  return ReadOnlyFile(detail::Handle(copy.value()));
}

}  // namespace varn::platform
