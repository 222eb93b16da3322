/*
 * Replaces a file's content as a whole, so that readers of the name see either the old content or
 * the new. A PendingFile collects the bytes in a temporary sibling in the same folder; commit
 * flushes it, renames it over the final name and syncs the folder. Dropped before the rename, it
 * removes the sibling again. write_file_in_folder runs these steps in one call.
 */
#include "varn/platform/safe_write.hpp"

#include "varn/platform/unicode.hpp"
#include "write_whole_linux.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace varn::platform {
namespace {

// Keeps the target directly inside the folder: "a/b" and ".." are refused. A NUL byte is refused
// because the system calls would cut the name there.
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
  // Fills from the last digit backwards, four bits at a time: 0x2f gives fourteen zeros and then
  // "2f".
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 0xf];
  return out;
}

// Long final names are shortened in the temporary name so it stays within the name limit.
std::string temporary_for(std::string_view name) {
  // With 200 bytes kept the temporary name comes to 1 + 200 + 1 + 16 + 4 = 222 bytes, under the
  // usual limit of 255.
  constexpr std::size_t kKeep = 200;
  std::string_view kept = utf8_prefix(name, kKeep);
  return "." + std::string(kept) + "." + random_hex() + ".tmp";
}

}  // namespace

Result<PendingFile, IoError> PendingFile::create(const Folder& folder, std::string_view name) {
  if (!is_plain_name(name)) return IoError::custom(IoErrorKind::invalid_data, "not a plain file name");
  auto own = folder.duplicate();
  if (!own) return std::move(own).error();
  // Each round draws a new random name, so a collision is simply tried again; after 64 rounds the
  // caller gets EEXIST.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string temporary = temporary_for(name);
    int fd = ::openat(own->descriptor(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return PendingFile(std::move(own).value(), fd, std::string(name), std::move(temporary));
    if (errno == EINTR || errno == EEXIST) continue;
    return IoError::from_os(errno);
  }
  return IoError::from_os(EEXIST);
}

// The source is left with no descriptor and an empty temporary name, so its destructor neither
// closes nor deletes what now belongs to the new object. A plain string move would not promise the
// empty name.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      temporary_(std::exchange(other.temporary_, {})) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    // An unfinished file held by the target is removed first, while its folder is still known.
    discard();
    folder_ = std::move(other.folder_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    temporary_ = std::exchange(other.temporary_, {});
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

// May run repeatedly. After a successful rename temporary_ is empty, so nothing is deleted.
void PendingFile::discard() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temporary_.empty() && folder_.descriptor() >= 0) ::unlinkat(folder_.descriptor(), temporary_.c_str(), 0);
  temporary_.clear();
}

Result<void, IoError> PendingFile::write_all(std::span<const char> bytes) {
  if (fd_ < 0) return IoError::from_os(EBADF);
  if (auto error = detail::write_whole(fd_, bytes)) return std::move(*error);
  return {};
}

Result<void, IoError> PendingFile::commit() {
  if (fd_ < 0 || temporary_.empty()) return IoError::from_os(EBADF);
  const int dir = folder_.descriptor();
  // A file's permissions (a private server.properties, say) outlive the rewrite; a link at
  // the name passes nothing on, since it is replaced and not followed.
  struct stat st {};
  if (::fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    // The mask drops the file type: 0100600 becomes 0600. For a new name the mode from the create
    // stays.
    if (::fchmod(fd_, st.st_mode & 07777) != 0) return IoError::from_os(errno);
  }
  // Flushed before the rename; otherwise a crash could leave the final name pointing at incomplete
  // data.
  if (::fsync(fd_) != 0) return IoError::from_os(errno);
  // The descriptor is given up before the result is known, so discard cannot close it twice. On
  // failure temporary_ is still set and the sibling gets removed.
  if (::close(std::exchange(fd_, -1)) != 0) return IoError::from_os(errno);
  if (::renameat(dir, temporary_.c_str(), dir, name_.c_str()) != 0) return IoError::from_os(errno);
  temporary_.clear();
  // An error from here means the new content is already in place under its name, but may not
  // survive a crash.
  return folder_.sync();
}

Result<void, IoError> write_file_in_folder(const Folder& folder, std::string_view name, std::string_view bytes) {
  auto file = PendingFile::create(folder, name);
  if (!file) return std::move(file).error();
  // Returning early destroys the PendingFile, which deletes the sibling and leaves the old file
  // untouched.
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
