// Content into the sandbox and out of it: a new file copied in, a whole content written or
// copied over a name through a temporary sibling, and a copy to a path the user chose.
#include "varn/platform/sandbox.hpp"

#include "io/handle_access_linux.hpp"
#include "io/write_whole_linux.hpp"
#include "sandbox_linux.hpp"
#include "varn/platform/safe_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace varn::platform {
namespace {

namespace fs = std::filesystem;

using detail::Handle;
using detail::retry_openat;
using detail::within;

// The rest of `source` into `to`, from its position up to the size it had when it was opened:
// a file that grows meanwhile, or never ends (a /proc or FUSE file), is not followed. In the
// kernel where it can, else through a buffer.
Result<void, IoError> copy_data(RegularFile& source, int to) {
  const int from = detail::fd_of(source);
  const off_t at = ::lseek(from, 0, SEEK_CUR);
  if (at < 0) return IoError::from_os(errno);
  const std::uint64_t end = source.size_at_open();
  std::uint64_t left = end > static_cast<std::uint64_t>(at) ? end - static_cast<std::uint64_t>(at) : 0;
  while (left > 0) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::min<std::uint64_t>(left, 1 << 30), 0);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return IoError::from_os(errno);
  }
  if (left == 0) return {};
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(left, 256 * 1024)), '\0');
  while (left > 0) {
    ssize_t n = ::read(from, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_os(errno);
    }
    if (n == 0) return {};
    if (auto w = detail::write_whole(to, std::span<const char>(buffer.data(), static_cast<std::size_t>(n)))) return *w;
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// The source's content as the whole new content of the name in the folder, through an
// exclusive temporary sibling.
Result<void, IoError> copy_over(RegularFile& source, const Folder& folder, std::string_view name) {
  auto pending = PendingFile::create(folder, name);
  if (!pending) return std::move(pending).error();
  if (auto copied = copy_data(source, detail::fd_of(*pending)); !copied) return copied;
  return pending->commit();
}

}  // namespace

SandboxResult<void> Sandbox::copy_in(RegularFile& source, const SandboxPlace& to) const {
  before_use();
  if (to.is_root()) return SandboxError::already_exists();
  if (!within(root_parts_, detail::fd_of(to.folder_))) return SandboxError::outside();
  Handle file(
      retry_openat(detail::fd_of(to.folder_), to.name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  if (!file) return SandboxError::from_os(errno);
  auto fail = [&](IoError e) -> SandboxResult<void> {
    file.reset();
    ::unlinkat(detail::fd_of(to.folder_), to.name_.c_str(), 0);
    return SandboxError::io(std::move(e));
  };
  if (auto copied = copy_data(source, file.get()); !copied) return fail(std::move(copied).error());
  if (::fsync(file.get()) != 0) return fail(IoError::from_os(errno));
  if (int code = detail::close_reporting(file)) return fail(IoError::from_os(code));
  if (auto synced = to.folder_.sync(); !synced) return SandboxError::io(std::move(synced).error());
  return {};
}

SandboxResult<void> Sandbox::write_replacing(const SandboxPlace& place, std::string_view bytes) const {
  before_use();
  if (place.is_root()) return SandboxError::io(IoError::from_os(EISDIR));
  if (!within(root_parts_, detail::fd_of(place.folder_))) return SandboxError::outside();
  auto written = write_file_in_folder(place.folder_, place.name_, bytes);
  if (!written) return SandboxError::io(std::move(written).error());
  return {};
}

SandboxResult<void> Sandbox::copy_replacing(RegularFile& source, const SandboxPlace& place) const {
  before_use();
  if (place.is_root()) return SandboxError::io(IoError::from_os(EISDIR));
  if (!within(root_parts_, detail::fd_of(place.folder_))) return SandboxError::outside();
  auto written = copy_over(source, place.folder_, place.name_);
  if (!written) return SandboxError::io(std::move(written).error());
  return {};
}

Result<void, IoError> copy_to_chosen_path(RegularFile& source, const fs::path& destination) {
  if (!destination.has_filename()) return IoError::from_os(EISDIR);
  auto folder = Folder::open(destination.has_parent_path() ? destination.parent_path() : fs::path("."));
  if (!folder) return std::move(folder).error();
  return copy_over(source, *folder, destination.filename().native());
}

}  // namespace varn::platform
