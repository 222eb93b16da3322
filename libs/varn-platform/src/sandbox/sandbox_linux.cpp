// The sandbox's root and its acts on single places: look, open, make, remove and move. How a
// text becomes a place is in sandbox_resolve_linux.cpp, listing and walking in
// sandbox_listing_linux.cpp, copies and whole writes in sandbox_copies_linux.cpp.
#include "varn/platform/sandbox.hpp"

#include "io/handle_access_linux.hpp"
#include "sandbox_linux.hpp"
#include "sandbox_reader_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace varn::platform {

namespace fs = std::filesystem;

using detail::FolderReader;
using detail::Handle;
using detail::open_folder_at;
using detail::real_path_of;
using detail::retry_openat;
using detail::split_absolute;
using detail::stat_of;
using detail::type_in_folder;
using detail::within;

// A taken name gets its own kind of error, so callers of make_folder and move can tell that
// something is there already from a system call that failed.
SandboxError SandboxError::from_os(int code) {
  if (code == EEXIST) return already_exists();
  return io(IoError::from_os(code));
}

Result<Sandbox, Sandbox::OpenFailure> Sandbox::open(const fs::path& folder) {
  // O_PATH gives a handle to the folder without opening it for reading, so no read permission on
  // it is needed. A link given as the folder is followed, and the real path below then names where
  // it led.
  Handle fd(retry_openat(AT_FDCWD, folder.c_str(), O_PATH));
  if (!fd) return OpenFailure{IoError::from_os(errno), {}};
  auto real = real_path_of(fd.get());
  if (!real) return OpenFailure{IoError::from_os(errno), {}};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return OpenFailure{IoError::from_os(errno), *real};
  // No system call failed here, so the failure carries no error, only the path that turned out not
  // to be a folder.
  if (!S_ISDIR(st.st_mode)) return OpenFailure{std::nullopt, *real};
  auto parts = split_absolute(*real);
  return Sandbox(std::move(fd), fs::path(*real), std::move(parts));
}

Sandbox::Sandbox(Sandbox&& o) noexcept = default;
Sandbox& Sandbox::operator=(Sandbox&& o) noexcept = default;
Sandbox::~Sandbox() = default;

void Sandbox::before_use() const {
  if (before_use_) before_use_();
}

SandboxResult<std::optional<EntryStat>> Sandbox::look(const SandboxPlace& place) const {
  struct stat st {};
  // The root place has an empty name, which fstatat would answer with ENOENT, so its own handle is
  // asked instead. For other places a link gives its own record, not its target's.
  int rc = place.is_root() ? ::fstat(detail::fd_of(place.folder_), &st)
                           : ::fstatat(detail::fd_of(place.folder_), place.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) {
    if (errno == ENOENT) return std::optional<EntryStat>();
    return SandboxError::io(IoError::from_os(errno));
  }
  return std::optional<EntryStat>(stat_of(st));
}

SandboxResult<RegularFile> Sandbox::open_file(const SandboxPlace& place) const {
  before_use();
  if (place.is_root()) return SandboxError::io(IoError::from_os(EISDIR));
  auto file = RegularFile::open_at(place.folder_, place.name_, FollowLinks::no);
  if (!file) return SandboxError::io(std::move(file).error());
  // The opened file itself is checked, not its folder, so the answer is about the very handle that
  // is handed out.
  if (!within(root_parts_, detail::fd_of(*file))) return SandboxError::outside();
  return std::move(file).value();
}

SandboxResult<void> Sandbox::make_folder(const SandboxPlace& place) const {
  before_use();
  if (place.is_root()) return SandboxError::already_exists();
  if (!within(root_parts_, detail::fd_of(place.folder_))) return SandboxError::outside();
  // The mode is cut down by the process's umask. EEXIST comes back as already_exists whatever
  // holds the name, be it a file, a folder or a link.
  if (::mkdirat(detail::fd_of(place.folder_), place.name_.c_str(), 0777) != 0) return SandboxError::from_os(errno);
  return {};
}

SandboxResult<void> Sandbox::remove(const SandboxPlace& place) const {
  before_use();
  if (place.is_root()) return SandboxError::outside();
  if (!within(root_parts_, detail::fd_of(place.folder_))) return SandboxError::outside();
  struct stat st {};
  if (::fstatat(detail::fd_of(place.folder_), place.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return SandboxError::io(IoError::from_os(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(detail::fd_of(place.folder_), place.name_.c_str(), 0) != 0)
      return SandboxError::io(IoError::from_os(errno));
    return {};
  }

  // A folder: emptied from the bottom up, one open handle per level; a link inside is an
  // item like a file and is unlinked, never entered.
  struct Frame {
    Handle fd;
    std::string name;
    std::vector<std::string> folders;  // subfolders still to remove
    bool read = false;
    int rounds = 0;
  };
  std::vector<Frame> stack;
  Handle top(open_folder_at(detail::fd_of(place.folder_), place.name_, false));
  if (!top) return SandboxError::io(IoError::from_os(errno));
  stack.push_back(Frame{std::move(top), place.name_, {}, false, 0});
  // One reader serves every level, since a folder is read to its end before a subfolder is opened.
  // It lives on the heap because it holds a 64 KiB buffer.
  auto reader_memory = std::make_unique<std::optional<FolderReader>>();
  auto& reader = *reader_memory;

  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (!frame.read) {
      // On a repeated read the handle stands at the folder's end; without going back to the start
      // the new items would not be seen.
      if (::lseek(frame.fd.get(), 0, SEEK_SET) != 0) return SandboxError::io(IoError::from_os(errno));
      reader.emplace(frame.fd.get());
      std::string_view name;
      unsigned char d_type;
      while (reader->next(name, d_type)) {
        if (type_in_folder(frame.fd.get(), name.data(), d_type) == EntryType::folder) {
          frame.folders.emplace_back(name);
        } else if (::unlinkat(frame.fd.get(), name.data(), 0) != 0 && errno != ENOENT) {
          return SandboxError::io(IoError::from_os(errno));
        }
      }
      if (reader->error()) return SandboxError::io(IoError::from_os(reader->error()));
      frame.read = true;
    }
    if (!frame.folders.empty()) {
      std::string name = std::move(frame.folders.back());
      frame.folders.pop_back();
      Handle child(open_folder_at(frame.fd.get(), name, false));
      if (!child) {
        if (errno == ENOENT) continue;
        return SandboxError::io(IoError::from_os(errno));
      }
      // The push may move the frames in memory, so `frame` must not be used after it; the loop
      // starts again and takes the new top.
      stack.push_back(Frame{std::move(child), std::move(name), {}, false, 0});
      continue;
    }
    const int parent = stack.size() > 1 ? stack[stack.size() - 2].fd.get() : detail::fd_of(place.folder_);
    if (::unlinkat(parent, frame.name.c_str(), AT_REMOVEDIR) != 0) {
      // Something was added meanwhile: read the folder again, a few times at most.
      if (errno == ENOTEMPTY && ++frame.rounds < 4) {
        // The first three failures set rounds to 1, 2 and 3 and lead to another read; the fourth
        // sets it to 4, and ENOTEMPTY is returned.
        frame.read = false;
        continue;
      }
      if (errno != ENOENT) return SandboxError::io(IoError::from_os(errno));
    }
    stack.pop_back();
  }
  return {};
}

SandboxResult<void> Sandbox::move(const SandboxPlace& from, const SandboxPlace& to) const {
  before_use();
  if (from.is_root() || to.is_root()) return SandboxError::outside();
  if (!within(root_parts_, detail::fd_of(from.folder_)) || !within(root_parts_, detail::fd_of(to.folder_)))
    return SandboxError::outside();
  // RENAME_NOREPLACE makes the kernel refuse a taken target in the same step as the move, so
  // nothing is overwritten and no separate look is needed. The refusal is EEXIST, which from_os
  // turns into already_exists.
  if (::renameat2(detail::fd_of(from.folder_), from.name_.c_str(), detail::fd_of(to.folder_), to.name_.c_str(),
                  RENAME_NOREPLACE) != 0)
    return SandboxError::from_os(errno);
  return {};
}

}  // namespace varn::platform
