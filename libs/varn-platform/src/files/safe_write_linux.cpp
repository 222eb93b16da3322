/*
 * Replaces a file so that its name shows either the old content or the complete new one.
 * PendingFile writes to a temporary file in the same folder, and commit renames it over the final
 * name once the data is synced. A non-empty temporary_ means there is still a file to delete:
 * discard, run by the destructor and by move assignment, goes by it, and commit clears it after
 * the rename. The write_file_in_folder functions run the whole sequence.
 */
#include "varn/platform/safe_write.hpp"

#include "varn/platform/unicode.hpp"

#include "io/descriptor_io_linux.hpp"
#include "io/handle_access_linux.hpp"
#include "io/write_whole_linux.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace varn::platform {
namespace {

// A slash could lead out of the folder, and a NUL would cut the name short once it is passed as a
// C string.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string random_hex() {
  std::uint64_t value = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  while (got < sizeof value) {
    ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the O_EXCL create still keeps a guessed name from being used
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit back, lowest four bits first: 0x2f gives fourteen zeros and then
  // "2f".
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 0xf];
  return out;
}

// Long final names are shortened in the temporary name so it stays within the name limit.
std::string temporary_for(std::string_view name) {
  // With 200 bytes kept, the dots, 16 hex digits and ".tmp" bring the name to 222 bytes, under the
  // usual limit of 255.
  constexpr std::size_t kKeep = 200;
  std::string_view kept = utf8_prefix(name, kKeep);
  return "." + std::string(kept) + "." + random_hex() + ".tmp";
}

}  // namespace

Result<PendingFile, IoError> PendingFile::create(const Folder& folder, std::string_view name) {
  if (!is_plain_name(name)) return IoError::custom(IoErrorKind::invalid_data, "not a plain file name");
  // The object keeps its own duplicate, so it does not depend on the caller's Folder staying open.
  auto own = folder.duplicate();
  if (!own) return std::move(own).error();
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string temporary = temporary_for(name);
    int fd = ::openat(detail::fd_of(*own), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
    if (fd >= 0)
      return PendingFile(std::move(own).value(), detail::Handle(fd), std::string(name), std::move(temporary));
    // A taken name is no failure: the next round draws a new random one, for up to 64 attempts.
    if (errno == EINTR || errno == EEXIST) continue;
    return IoError::from_os(errno);
  }
  return IoError::from_os(EEXIST);
}

// temporary_ is exchanged, not just moved, because a moved-from string need not be empty; a name
// left behind would make the other object's destructor delete the file.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      handle_(std::move(other.handle_)),
      name_(std::move(other.name_)),
      temporary_(std::exchange(other.temporary_, {})) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    // Must come first, while folder_ and temporary_ still name this object's own unfinished file.
    discard();
    folder_ = std::move(other.folder_);
    handle_ = std::move(other.handle_);
    name_ = std::move(other.name_);
    temporary_ = std::exchange(other.temporary_, {});
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() noexcept {
  handle_.reset();
  // Does nothing after a successful commit, since temporary_ is empty by then.
  if (!temporary_.empty() && detail::fd_of(folder_) >= 0) ::unlinkat(detail::fd_of(folder_), temporary_.c_str(), 0);
  temporary_.clear();
}

Result<void, IoError> PendingFile::write_all(std::span<const char> bytes) {
  if (!handle_) return IoError::from_os(EBADF);
  if (auto error = detail::write_whole(handle_.get(), bytes)) return std::move(*error);
  return {};
}

Result<void, IoError> PendingFile::write_all_at(std::uint64_t offset, std::span<const std::byte> bytes) {
  if (!handle_) return IoError::from_os(EBADF);
  return detail::write_all_at(handle_.get(), offset, bytes);
}

Result<void, IoError> PendingFile::truncate(std::uint64_t size) {
  if (!handle_) return IoError::from_os(EBADF);
  return detail::truncate(handle_.get(), size);
}

Result<std::uint64_t, IoError> PendingFile::size() const {
  if (!handle_) return IoError::from_os(EBADF);
  return detail::size_of(handle_.get());
}

Result<void, IoError> PendingFile::sync() const {
  if (!handle_) return IoError::from_os(EBADF);
  return detail::sync(handle_.get());
}

Result<void, IoError> PendingFile::commit() {
  // A second commit after a successful one ends here, with both the handle and the temporary name
  // gone.
  if (!handle_ || temporary_.empty()) return IoError::from_os(EBADF);
  const int dir = detail::fd_of(folder_);
  // A file's permissions (a private server.properties, say) outlive the rewrite; a link at
  // the name passes nothing on, since it is replaced and not followed.
  struct stat st {};
  if (::fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    // Set before the rename, so the new content never stands at the name with other permissions.
    // The mask drops the file type bits; a new name keeps the mode from creation.
    if (::fchmod(handle_.get(), st.st_mode & 07777) != 0) return IoError::from_os(errno);
  }
  // The data must reach the disk before the rename, or a crash could leave the name pointing at
  // incomplete content.
  if (::fsync(handle_.get()) != 0) return IoError::from_os(errno);
  // Closed before the rename so that a late write error still leaves the old file in place.
  if (int code = detail::close_reporting(handle_)) return IoError::from_os(code);
  if (::renameat(dir, temporary_.c_str(), dir, name_.c_str()) != 0) return IoError::from_os(errno);
  temporary_.clear();
  // An error from this sync comes after the replacement: the new file is at the name, but the
  // rename may not survive a crash.
  return folder_.sync();
}

Result<void, IoError> write_file_in_folder(const Folder& folder, std::string_view name, std::string_view bytes) {
  auto file = PendingFile::create(folder, name);
  if (!file) return std::move(file).error();
  // Returning early destroys the PendingFile, which removes the temporary file.
  if (auto written = file->write_all(bytes); !written) return written;
  return file->commit();
}

Result<void, IoError> write_file_in_folder(const std::filesystem::path& folder, std::string_view name,
                                           std::string_view bytes) {
  auto open = Folder::open(folder);
  if (!open) return std::move(open).error();
  return write_file_in_folder(*open, name, bytes);
}

}  // namespace varn::platform
