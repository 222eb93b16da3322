/*
 * Gives access to the files below one root folder, held as an open handle together with the names
 * of its real path. A text is first resolved name by name into a place, which is a handle to the
 * holding folder plus the item's name; the acts then work relative to that handle instead of
 * taking the path again. Because folders can be moved between the two steps, the acts that read
 * contents or change something run the before_use hook and then check by the handle's current path
 * that it is still below the root. Whole-file replacement goes through a pending file that is
 * committed only after it was filled.
 */
#include "varn/platform/sandbox.hpp"

#include "handle_access_linux.hpp"
#include "varn/platform/file_name.hpp"
#include "varn/platform/safe_write.hpp"
#include "write_whole_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace varn::platform {
namespace {

namespace fs = std::filesystem;

// Links followed in one resolution before it counts as a loop (the system's own limit).
constexpr int kMaxLinkHops = 40;

using detail::Handle;

int retry_openat(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    // O_CLOEXEC is added to every open made through here, so a program started by this process
    // does not inherit the handles.
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Handle duplicate(int fd) { return Handle(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

Folder folder_of(Handle handle) { return detail::HandleAccess::make<Folder>(std::move(handle)); }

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

std::vector<std::string> split_absolute(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Empty pieces are dropped, so "/a//b/" and "/a/b" give the same two names and can be compared
    // one by one.
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The path the system gives for an open handle.
std::optional<std::string> real_path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string out(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link, out.data(), out.size());
    if (n < 0) return std::nullopt;
    // A result that fills the buffer may have been cut short, which readlink does not report. It
    // is accepted only when at least one byte stayed free; otherwise the buffer doubles and the
    // link is read again.
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

std::optional<std::string> link_target(int link_fd) {
  std::string out(256, '\0');
  for (;;) {
    // With an empty name readlinkat reads the link the handle was opened on, which needs a handle
    // made with O_PATH and O_NOFOLLOW, as resolve makes it.
    ssize_t n = ::readlinkat(link_fd, "", out.data(), out.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

// Reads a folder's records in large batches; each record's name is NUL-terminated.
class FolderReader {
 public:
  // The descriptor is borrowed: the reader does not close it, and it must stay open while next is
  // called. Reading starts at the descriptor's current position.
  explicit FolderReader(int fd) : fd_(fd) {}
  // The next item ("." and ".." skipped); false at the end. A failure sets error().
  bool next(std::string_view& name, unsigned char& type) {
    for (;;) {
      if (at_ >= filled_) {
        ssize_t n;
        do {
          n = ::getdents64(fd_, buffer_, sizeof buffer_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          error_ = errno;
          return false;
        }
        // Both the end and a failure return false; only error(), still 0 here, tells them apart.
        if (n == 0) return false;
        filled_ = static_cast<std::size_t>(n);
        at_ = 0;
      }
      auto* record = reinterpret_cast<struct dirent64*>(buffer_ + at_);
      at_ += record->d_reclen;
      // The view points into buffer_, so a name that has to outlast the next call must be copied.
      name = record->d_name;
      if (name == "." || name == "..") continue;
      type = record->d_type;
      return true;
    }
  }
  int error() const { return error_; }

 private:
  int fd_;
  // The kernel's records are read in place as dirent64, so the buffer needs that type's alignment.
  alignas(struct dirent64) char buffer_[64 * 1024];
  std::size_t filled_ = 0, at_ = 0;
  int error_ = 0;
};

// The type from the folder record, asking the file system only when the record does not say.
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
      // An item that cannot be looked up counts as other: walk does not enter it, and remove tries
      // to unlink it like a file.
      if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::other;
      return type_of(st.st_mode);
    }
    default:
      return EntryType::other;
  }
}

// Whether the open handle lies at or below the root, by the path the system now gives it.
bool within(const std::vector<std::string>& root_parts, int fd) {
  auto real = real_path_of(fd);
  if (!real) return false;
  auto parts = split_absolute(*real);
  if (parts.size() < root_parts.size()) return false;
  // Names are compared whole, so with the root /srv/box the path /srv/boxes/a fails at the second
  // name, although its text begins the same way.
  for (std::size_t i = 0; i < root_parts.size(); ++i)
    if (parts[i] != root_parts[i]) return false;
  return true;
}

// The rest of `source` into `to`, from its position up to the size it had when it was opened:
// a file that grows meanwhile, or never ends (a /proc or FUSE file), is not followed. In the
// kernel where it can, else through a buffer.
Result<void, IoError> copy_data(RegularFile& source, int to) {
  const int from = detail::fd_of(source);
  const off_t at = ::lseek(from, 0, SEEK_CUR);
  if (at < 0) return IoError::from_os(errno);
  const std::uint64_t end = source.size_at_open();
  // Opened at 1000 bytes and standing at 100, the source has 900 left. A position at or past the
  // end gives 0, where the plain unsigned subtraction could wrap round to a huge count.
  std::uint64_t left = end > static_cast<std::uint64_t>(at) ? end - static_cast<std::uint64_t>(at) : 0;
  while (left > 0) {
    // The null offsets make the kernel use and advance both descriptors' own positions, so after a
    // partial copy the next round, or the buffer loop below, goes on exactly where this one
    // stopped.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::min<std::uint64_t>(left, 1 << 30), 0);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // These codes mean that this pair of files or this kernel cannot do the copy in the kernel,
    // not that reading or writing failed, so the rest goes through the buffer.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return IoError::from_os(errno);
  }
  if (left == 0) return {};
  // The buffer is no larger than what is left, so a small file does not cost the full 256 KiB.
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(left, 256 * 1024)), '\0');
  while (left > 0) {
    ssize_t n = ::read(from, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_os(errno);
    }
    // The source gave no more bytes before reaching its size at opening, as when it was cut
    // meanwhile. What was there has been copied, and that counts as success.
    if (n == 0) return {};
    if (auto w = detail::write_whole(to, std::span<const char>(buffer.data(), static_cast<std::size_t>(n)))) return *w;
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

// EEXIST is kept apart from other failures because make_folder, move and copy_in all refuse a
// taken name, and their callers can then tell that case from a failing disk or a missing
// permission.
SandboxError SandboxError::from_os(int code) {
  if (code == EEXIST) return already_exists();
  return io(IoError::from_os(code));
}

std::optional<EntryStat> WalkItem::stat() const {
  struct stat st {};
  // A link gives its own record. Any failure, not only a vanished item, comes back as nullopt.
  if (::fstatat(folder_->get(), name_.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return stat_of(st);
}

// The parts begin with those of the place the walk started from, so the path counts from the
// sandbox's root: parts "a" and "b" with the name "c" give "a/b/c".
std::string WalkItem::relative_path() const {
  std::string out;
  for (const auto& part : *folder_parts_) {
    out += part;
    out += '/';
  }
  out += name_;
  return out;
}

Result<Sandbox, Sandbox::OpenFailure> Sandbox::open(const fs::path& folder) {
  // The handle is opened first and its path asked afterwards, so the stored names describe the
  // folder actually held, even when `folder` was a link or a relative path.
  Handle fd(retry_openat(AT_FDCWD, folder.c_str(), O_PATH));
  if (!fd) return OpenFailure{IoError::from_os(errno), {}};
  auto real = real_path_of(fd.get());
  if (!real) return OpenFailure{IoError::from_os(errno), {}};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return OpenFailure{IoError::from_os(errno), *real};
  // Here nothing went wrong in the system, so the error is left empty; that is how a caller knows
  // the path exists but is not a folder.
  if (!S_ISDIR(st.st_mode)) return OpenFailure{std::nullopt, *real};
  auto parts = split_absolute(*real);
  return Sandbox(std::move(fd), fs::path(*real), std::move(parts));
}

Sandbox::Sandbox(Sandbox&& o) noexcept = default;
Sandbox& Sandbox::operator=(Sandbox&& o) noexcept = default;
Sandbox::~Sandbox() = default;

// The acts call this before their within check, so the check already sees whatever the hook has
// changed. Resolving and look do not call it.
void Sandbox::before_use() const {
  if (before_use_) before_use_();
}

SandboxResult<SandboxPlace> Sandbox::resolve(std::vector<std::string> names, bool follow_last) const {
  // chain[k] is the open folder at parts[0..k); chain[0] is the root.
  std::vector<Handle> chain;
  // A duplicate, because handles in the chain are moved out into the place that is returned, while
  // root_ has to stay open for later calls.
  chain.push_back(duplicate(root_.get()));
  if (!chain.back()) return SandboxError::io(IoError::from_os(errno));
  std::vector<std::string> parts;
  std::deque<std::string> pending(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
  int hops = 0;

  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Only a link's target can climb; above the root is outside, even on the way back in.
      if (parts.empty()) return SandboxError::outside();
      // The two are cut together, so the chain stays one longer than parts. The climb returns to
      // the handle the walk came by, wherever the current folder may have been moved since.
      chain.pop_back();
      parts.pop_back();
      continue;
    }
    const bool last = pending.empty();
    Handle entry(retry_openat(chain.back().get(), name.c_str(), O_PATH | O_NOFOLLOW));
    // Whatever the reason, a name that cannot be opened ends as not_found, a denied permission
    // included.
    if (!entry) return SandboxError::not_found();
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return SandboxError::not_found();

    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      // Links in the middle and at the end share one count, so a loop of links ends here after 40
      // hops instead of running forever.
      if (++hops > kMaxLinkHops) return SandboxError::not_found();
      auto target = link_target(entry.get());
      if (!target || target->empty()) return SandboxError::not_found();
      auto target_names = split_absolute(*target);
      if ((*target)[0] == '/') {
        // An absolute target must name the root or something below it.
        if (target_names.size() < root_parts_.size()) return SandboxError::outside();
        for (std::size_t i = 0; i < root_parts_.size(); ++i)
          if (target_names[i] != root_parts_[i]) return SandboxError::outside();
        target_names.erase(target_names.begin(), target_names.begin() + static_cast<long>(root_parts_.size()));
        // An absolute target starts over: only the root's handle is kept, and the target's names
        // below the root are walked from there.
        chain.resize(1);
        parts.clear();
      }
      // For the path a/x/c, where x is a link to "../b", the waiting names become "..", "b", "c"
      // while parts is "a". The climb empties parts, and the place ends up as b/c.
      pending.insert(pending.begin(), std::make_move_iterator(target_names.begin()),
                     std::make_move_iterator(target_names.end()));
      continue;
    }

    if (last) {
      // The place keeps the folder that holds the item, not the item, since removing, moving and
      // replacing work on a name in a folder. The item may be of any type here, and a link when
      // follow_last is false.
      Handle holder = std::move(chain.back());
      if (!within(root_parts_, holder.get())) return SandboxError::outside();
      parts.push_back(name);
      return SandboxPlace(folder_of(std::move(holder)), std::move(name), std::move(parts), stat_of(st));
    }
    // More names follow, so this one has to be a folder; a file in the middle of a path counts as
    // not found.
    if (!S_ISDIR(st.st_mode)) return SandboxError::not_found();
    chain.push_back(std::move(entry));
    parts.push_back(std::move(name));
  }

  // The names ended on a folder reached through links or none at all: the place is that folder.
  struct stat st {};
  if (::fstat(chain.back().get(), &st) != 0) return SandboxError::not_found();
  if (parts.empty()) {
    if (!within(root_parts_, chain[0].get())) return SandboxError::outside();
    // The root's place holds the root itself, with an empty name and no parts. That is why the
    // acts ask is_root() first: they have no name to work on in a holder.
    return SandboxPlace(folder_of(std::move(chain[0])), "", {}, stat_of(st));
  }
  // The chain has one handle more than parts has names, so with parts not empty there are at least
  // two, and the one before the last holds parts.back().
  Handle holder = std::move(chain[chain.size() - 2]);
  if (!within(root_parts_, holder.get())) return SandboxError::outside();
  std::string name = parts.back();
  return SandboxPlace(folder_of(std::move(holder)), std::move(name), std::move(parts), stat_of(st));
}

SandboxResult<SandboxPlace> Sandbox::existing(std::string_view text, bool follow_last) const {
  auto names = split_stored_path(text);
  if (!names) return SandboxError::outside();
  return resolve(std::move(*names), follow_last);
}

SandboxResult<SandboxPlace> Sandbox::fresh(std::string_view text) const {
  auto names = split_stored_path(text);
  if (!names || names->empty()) return SandboxError::outside();
  // The last name is split off and not looked up, so a fresh place may name something that exists.
  // The acts that make the item find that out when they run.
  std::string name = std::move(names->back());
  names->pop_back();
  auto parent = resolve(std::move(*names), true);
  if (!parent) return std::move(parent).error();
  return fresh_in(*parent, name);
}

SandboxResult<SandboxPlace> Sandbox::fresh_in(const SandboxPlace& parent, std::string_view name) const {
  if (!is_storable_name(name)) return SandboxError::outside();
  // Only a place whose record says folder can be a parent. A place made here has no record, so
  // after make_folder it must be resolved with existing before anything is put into it.
  if (!parent.stat_ || parent.stat_->type != EntryType::folder) return SandboxError::not_found();
  Handle folder;
  if (parent.is_root()) {
    folder = duplicate(detail::fd_of(parent.folder_));
  } else {
    // The name is opened anew, since the parent's place only holds the folder above. Had the name
    // become a link or a file since then, the flags would make this fail.
    folder = Handle(
        retry_openat(detail::fd_of(parent.folder_), parent.name_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
  }
  if (!folder) return SandboxError::not_found();
  if (!within(root_parts_, folder.get())) return SandboxError::outside();
  std::vector<std::string> parts = parent.parts_;
  parts.emplace_back(name);
  return SandboxPlace(folder_of(std::move(folder)), std::string(name), std::move(parts), std::nullopt);
}

// A comparison of texts only: nothing is opened, links stay unresolved, and ".." gives nullopt
// because its meaning would depend on them. For the root itself the result is an empty text.
std::optional<std::string> Sandbox::relative_text_of(const fs::path& absolute) const {
  if (!absolute.is_absolute()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : absolute.relative_path()) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    names.push_back(s);
  }
  if (names.size() < root_parts_.size()) return std::nullopt;
  for (std::size_t i = 0; i < root_parts_.size(); ++i)
    if (names[i] != root_parts_[i]) return std::nullopt;
  std::string out;
  for (std::size_t i = root_parts_.size(); i < names.size(); ++i) {
    if (!out.empty()) out += '/';
    out += names[i];
  }
  return out;
}

SandboxResult<std::optional<EntryStat>> Sandbox::look(const SandboxPlace& place) const {
  struct stat st {};
  // For the root its own handle is asked, as an empty name would make fstatat fail with ENOENT and
  // the root would seem to be missing.
  int rc = place.is_root() ? ::fstat(detail::fd_of(place.folder_), &st)
                           : ::fstatat(detail::fd_of(place.folder_), place.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) {
    // A missing item is an answer and not a failure, so it comes back as an empty optional; other
    // codes are errors.
    if (errno == ENOENT) return std::optional<EntryStat>();
    return SandboxError::io(IoError::from_os(errno));
  }
  return std::optional<EntryStat>(stat_of(st));
}

namespace {

// The folder at a place, opened for reading its records; a link there is not followed.
int open_folder_at(int holder, const std::string& name, bool is_root) {
  // The root's place has no name, so "." opens the held folder again. A new open also gives the
  // reader a position of its own, which a duplicated handle would share.
  return retry_openat(holder, is_root ? "." : name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

}  // namespace

namespace {

// One listing shared by the threads that read it: each takes the next batch of records from
// the folder under the lock, then reads the records of that batch's items outside it, so the
// folder's reading and the record look-ups go on at the same time.
class ParallelListing {
 public:
  explicit ParallelListing(int folder) : folder_(folder) {}

  // Takes and handles batches until the folder is read to its end or fails, or `most` were taken.
  void run(std::size_t most = SIZE_MAX) {
    // Each run has its own buffer, because a thread goes on reading its batch's names from it
    // after releasing the lock.
    auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
    for (std::size_t taken = 0; taken < most && step(buffer.get()); ++taken) {
    }
  }
  bool finished() {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // The items in the system's order (ENOENT ones, removed meanwhile, left out), or the first
  // failure of a read or of a record.
  SandboxResult<std::vector<FolderItem>> take() {
    // No lock is taken, so all threads must have been joined before this. The items are moved out,
    // which makes it good for one call only.
    if (error_ != 0) return SandboxError::io(IoError::from_os(error_));
    std::size_t count = 0;
    for (const auto& batch : batches_) count += batch.items.size();
    std::vector<FolderItem> out;
    out.reserve(count);
    for (auto& batch : batches_) {
      if (batch.error != 0) return SandboxError::io(IoError::from_os(batch.error));
      for (auto& item : batch.items)
        if (item.stat.type != kGone) out.push_back(std::move(item));
    }
    return out;
  }

 private:
  static constexpr std::size_t kBuffer = 64 * 1024;
  // Marks an item whose record could not be read because it was removed meanwhile.
  static constexpr auto kGone = static_cast<EntryType>(-1);
  // Filled by the one thread that took it, without the lock. An error ends this batch alone;
  // take() reports it afterwards.
  struct Batch {
    std::vector<FolderItem> items;
    int error = 0;
  };

  bool step(char* buffer) {
    Batch* batch;
    ssize_t n;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      do {
        n = ::getdents64(folder_, buffer, kBuffer);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        if (n < 0) error_ = errno;
        // Set at the end as well as on a failure, so no thread reads the folder again; error_
        // tells take() which of the two it was.
        done_ = true;
        return false;
      }
      // Added under the same lock as the read, so the batches stand in the order the folder gave
      // them, whichever thread finishes its look-ups first.
      batch = &batches_.emplace_back();  // a deque: earlier batches stay where they are
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      auto* record = reinterpret_cast<struct dirent64*>(buffer + at);
      at += record->d_reclen;
      std::string_view name = record->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(folder_, record->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        batch->error = errno;
        return true;
      }
      batch->items.push_back(FolderItem{std::string(name), stat_of(st)});
    }
    return true;
  }

  int folder_;
  std::mutex mutex_;
  bool done_ = false;
  int error_ = 0;
  std::deque<Batch> batches_;
};

}  // namespace

SandboxResult<std::vector<FolderItem>> Sandbox::list(const SandboxPlace& place) const {
  before_use();
  Handle folder(open_folder_at(detail::fd_of(place.folder_), place.name_, place.is_root()));
  if (!folder) return SandboxError::io(IoError::from_os(errno));
  if (!within(root_parts_, folder.get())) return SandboxError::outside();

  // A folder of a batch or two is read by this thread alone; a bigger one by a few threads,
  // since each record is one system call and the calls do not wait on each other.
  ParallelListing listing(folder.get());
  // The end is only known from a read that gives nothing, so a folder that fits in one batch uses
  // the second step to find it, and no thread is started.
  listing.run(2);
  if (!listing.finished()) {
    // Eight processors give 3 helpers, four threads with this one; two give 1. An unknown count,
    // reported as 0, is raised to 1 and gives none, so this thread reads alone.
    const std::size_t helpers = std::min<std::size_t>(3, std::max(1u, std::thread::hardware_concurrency()) - 1);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back([&] { listing.run(); });
    listing.run();
    for (auto& thread : threads) thread.join();
  }
  return listing.take();
}

void Sandbox::walk(const SandboxPlace& place, const std::function<WalkStep(const WalkItem&)>& visit) const {
  before_use();
  // A pending folder keeps its parent open until it is opened itself, so at most about one
  // handle per level of the tree is open at a time.
  struct Node {
    std::shared_ptr<Node> parent;
    std::string name;
    std::vector<std::string> parts;
    Handle fd;
  };
  auto start = std::make_shared<Node>();
  start->fd = Handle(open_folder_at(detail::fd_of(place.folder_), place.name_, place.is_root()));
  if (!start->fd || !within(root_parts_, start->fd.get())) return;
  start->parts = place.parts_;
  std::vector<std::shared_ptr<Node>> stack{start};
  // Leaves the stack as the only owner; otherwise the start folder's handle would stay open until
  // the whole walk ends.
  start.reset();
  auto reader_memory = std::make_unique<std::optional<FolderReader>>();
  auto& reader = *reader_memory;

  while (!stack.empty()) {
    std::shared_ptr<Node> node = std::move(stack.back());
    stack.pop_back();
    if (!node->fd) {
      node->fd = Handle(open_folder_at(node->parent->fd.get(), node->name, false));
      // The parent was only needed for this open. When its last waiting subfolder lets go of it,
      // its handle closes.
      node->parent.reset();
      // A subfolder that cannot be opened, or has been moved out of the root since it was listed,
      // is passed over and the walk goes on.
      if (!node->fd || !within(root_parts_, node->fd.get())) continue;
    }
    reader.emplace(node->fd.get());
    std::string_view name;
    unsigned char d_type;
    while (reader->next(name, d_type)) {
      const EntryType type = type_in_folder(node->fd.get(), name.data(), d_type);
      // The item points at this node's parts, so `visit` must not keep it after returning.
      const WalkItem item(node->fd, &node->parts, name, type);
      if (visit(item) == WalkStep::stop) return;
      if (type == EntryType::folder) {
        auto child = std::make_shared<Node>();
        child->parent = node;
        child->name = std::string(name);
        child->parts = node->parts;
        child->parts.push_back(child->name);
        // Subfolders wait until the current folder is read through, so all of its items are
        // visited before those of a subfolder, and the subfolder found last is entered first.
        stack.push_back(std::move(child));
      }
    }
  }
}

SandboxResult<RegularFile> Sandbox::open_file(const SandboxPlace& place) const {
  before_use();
  if (place.is_root()) return SandboxError::io(IoError::from_os(EISDIR));
  auto file = RegularFile::open_at(place.folder_, place.name_, FollowLinks::no);
  if (!file) return SandboxError::io(std::move(file).error());
  // Checked after opening and on the file's own handle, so the result holds for exactly what is
  // returned, even if the folder was moved in between.
  if (!within(root_parts_, detail::fd_of(*file))) return SandboxError::outside();
  return std::move(file).value();
}

SandboxResult<void> Sandbox::make_folder(const SandboxPlace& place) const {
  before_use();
  if (place.is_root()) return SandboxError::already_exists();
  if (!within(root_parts_, detail::fd_of(place.folder_))) return SandboxError::outside();
  if (::mkdirat(detail::fd_of(place.folder_), place.name_.c_str(), 0777) != 0) return SandboxError::from_os(errno);
  return {};
}

SandboxResult<void> Sandbox::remove(const SandboxPlace& place) const {
  before_use();
  // The root cannot be removed through its own sandbox: its place has no name in a holder to
  // unlink.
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
    // False until the folder's items were listed and its non-folders unlinked; set back to false
    // when the folder must be read again.
    bool read = false;
    int rounds = 0;
  };
  std::vector<Frame> stack;
  Handle top(open_folder_at(detail::fd_of(place.folder_), place.name_, false));
  if (!top) return SandboxError::io(IoError::from_os(errno));
  stack.push_back(Frame{std::move(top), place.name_, {}, false, 0});
  auto reader_memory = std::make_unique<std::optional<FolderReader>>();
  // All levels share this one reader and its 64 KiB buffer. That works because the names of
  // subfolders are copied into the frame before any of them is opened.
  auto& reader = *reader_memory;

  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (!frame.read) {
      // Each pass must start at the first record, and after an earlier pass the handle stands at
      // the end.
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
        // The subfolder is already gone, which is the aim, so the next one is taken.
        if (errno == ENOENT) continue;
        return SandboxError::io(IoError::from_os(errno));
      }
      stack.push_back(Frame{std::move(child), std::move(name), {}, false, 0});
      // `frame` may point at freed memory after the push, so nothing below may use it in this
      // round.
      continue;
    }
    // A folder is removed by name from the one above it: the frame below on the stack, or the
    // place's own holder for the lowest frame.
    const int parent = stack.size() > 1 ? stack[stack.size() - 2].fd.get() : detail::fd_of(place.folder_);
    if (::unlinkat(parent, frame.name.c_str(), AT_REMOVEDIR) != 0) {
      // Something was added meanwhile: read the folder again, a few times at most.
      if (errno == ENOTEMPTY && ++frame.rounds < 4) {
        // The count is 1, 2 and 3 for the first three failures, each giving another read. At the
        // fourth it is 4, and the error goes to the caller, so steady additions cannot keep this
        // running forever.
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
  // The kernel tests for a taken target and renames in one step, so an item that appears at the
  // last moment is not overwritten. Its EEXIST becomes already_exists.
  if (::renameat2(detail::fd_of(from.folder_), from.name_.c_str(), detail::fd_of(to.folder_), to.name_.c_str(),
                  RENAME_NOREPLACE) != 0)
    return SandboxError::from_os(errno);
  return {};
}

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
  // The content is brought to disk and the handle closed before the folder is synced, and a
  // failure in either step still removes the file.
  if (::fsync(file.get()) != 0) return fail(IoError::from_os(errno));
  if (int code = detail::close_reporting(file)) return fail(IoError::from_os(code));
  // By now the file is complete, so a failed folder sync is reported but the file is left in
  // place.
  if (auto synced = to.folder_.sync(); !synced) return SandboxError::io(std::move(synced).error());
  return {};
}

namespace {

// The whole new content for the name in the folder through an exclusive temporary sibling.
template <class Fill>
Result<void, IoError> replace_in_folder(const Folder& folder, const std::string& name, Fill&& fill) {
  auto pending = PendingFile::create(folder, name);
  if (!pending) return std::move(pending).error();
  // A failed fill returns before commit, so content that is only partly written is not put in
  // place.
  if (auto filled = fill(*pending); !filled) return filled;
  return pending->commit();
}

}  // namespace

SandboxResult<void> Sandbox::write_replacing(const SandboxPlace& place, std::string_view bytes) const {
  before_use();
  // The root is a folder and cannot be replaced by a file's content, hence EISDIR, the code the
  // system uses for that.
  if (place.is_root()) return SandboxError::io(IoError::from_os(EISDIR));
  if (!within(root_parts_, detail::fd_of(place.folder_))) return SandboxError::outside();
  auto written = replace_in_folder(place.folder_, place.name_,
                                   [&](PendingFile& file) { return file.write_all(bytes); });
  if (!written) return SandboxError::io(std::move(written).error());
  return {};
}

SandboxResult<void> Sandbox::copy_replacing(RegularFile& source, const SandboxPlace& place) const {
  before_use();
  if (place.is_root()) return SandboxError::io(IoError::from_os(EISDIR));
  if (!within(root_parts_, detail::fd_of(place.folder_))) return SandboxError::outside();
  // The copy starts at the source's current position, so a source that was partly read before
  // gives only its rest.
  auto written = replace_in_folder(place.folder_, place.name_,
                                   [&](PendingFile& file) { return copy_data(source, detail::fd_of(file)); });
  if (!written) return SandboxError::io(std::move(written).error());
  return {};
}

Result<void, IoError> copy_to_chosen_path(RegularFile& source, const fs::path& destination) {
  // A path such as "out/" or "/" names no file to write.
  if (!destination.has_filename()) return IoError::from_os(EISDIR);
  // A bare name such as "a.txt" has no parent path, so the current folder is opened for it. No
  // sandbox root is involved here: the destination is used as given.
  auto folder = Folder::open(destination.has_parent_path() ? destination.parent_path() : fs::path("."));
  if (!folder) return std::move(folder).error();
  return replace_in_folder(*folder, destination.filename().native(),
                           [&](PendingFile& file) { return copy_data(source, detail::fd_of(file)); });
}

}  // namespace varn::platform
