/*
 * Turns what the system says of a folder's items into the sandbox's own types, from full stat
 * records as well as from the short records a folder holds. Reading has two layers: one call fills
 * a buffer with raw records, and a cursor steps through them by each record's own length.
 * FolderReader joins the two and refills the buffer once the cursor reaches its end, so a name it
 * gives points into that buffer and must be copied to outlast the next call.
 */
#include "sandbox_reader_linux.hpp"

#include "sandbox_linux.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

namespace varn::platform::detail {

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::file;
  if (S_ISDIR(mode)) return EntryType::folder;
  if (S_ISLNK(mode)) return EntryType::link;
  return EntryType::other;
}

EntryStat stat_of(const struct stat& st) {
  EntryStat out;
  out.type = type_of(st.st_mode);
  out.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  // Whole seconds times 1000 plus the whole milliseconds of the (never negative) nanoseconds.
  out.modified_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  out.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
  return out;
}

EntryType type_in_folder(int folder, const char* name, unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryType::file;
    case DT_DIR:
      return EntryType::folder;
    case DT_LNK:
      return EntryType::link;
    case DT_UNKNOWN: {
      struct stat st {};
      // A failed look-up is not reported: the item counts as other, so it is not taken for a
      // folder to enter.
      if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::other;
      return type_of(st.st_mode);
    }
    default:
      return EntryType::other;
  }
}

int open_folder_at(int holder, const std::string& name, bool is_root) {
  return retry_openat(holder, is_root ? "." : name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

ssize_t read_records(int folder, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::getdents64(folder, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool next_record(const char* records, std::size_t filled, std::size_t& at, std::string_view& name,
                 unsigned char& type) {
  while (at < filled) {
    const auto* record = reinterpret_cast<const struct dirent64*>(records + at);
    at += record->d_reclen;
    name = record->d_name;
    if (name == "." || name == "..") continue;
    type = record->d_type;
    return true;
  }
  return false;
}

bool FolderReader::next(std::string_view& name, unsigned char& type) {
  for (;;) {
    if (next_record(buffer_, filled_, at_, name, type)) return true;
    const ssize_t n = read_records(fd_, buffer_, sizeof buffer_);
    if (n < 0) {
      error_ = errno;
      return false;
    }
    // The end leaves error_ at 0, which is how a caller tells it from a failed read.
    if (n == 0) return false;
    filled_ = static_cast<std::size_t>(n);
    at_ = 0;
  }
}

}  // namespace varn::platform::detail
