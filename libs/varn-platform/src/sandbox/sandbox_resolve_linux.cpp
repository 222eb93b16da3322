// How a path text from the page becomes a place: name by name from the root's handle, links
// read and followed by hand only while they stay inside, and the handle finally reached
// checked by the path the system gives it.
#include "varn/platform/sandbox.hpp"

#include "io/handle_access_linux.hpp"
#include "sandbox_linux.hpp"
#include "sandbox_reader_linux.hpp"
#include "varn/platform/file_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <utility>

namespace varn::platform {
namespace detail {

int retry_openat(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::vector<std::string> split_absolute(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Only a piece with at least one character is kept: "/a//b/" gives "a" and "b", and "/" gives
    // no names at all.
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::optional<std::string> real_path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string out(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link, out.data(), out.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long path short without an error, so a result that fills the buffer may be
    // incomplete. Only a shorter one is accepted; otherwise the buffer doubles, from 256 to 512
    // and on, and the link is read again.
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

// Whole names are compared, not characters: with the root /srv/box, /srv/box/a lies within, while
// /srv/boxes does not. A handle whose path cannot be read counts as outside.
bool within(const std::vector<std::string>& root_parts, int fd) {
  auto real = real_path_of(fd);
  if (!real) return false;
  auto parts = split_absolute(*real);
  if (parts.size() < root_parts.size()) return false;
  for (std::size_t i = 0; i < root_parts.size(); ++i)
    if (parts[i] != root_parts[i]) return false;
  return true;
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;

// Links followed in one resolution before it counts as a loop (the system's own limit).
constexpr int kMaxLinkHops = 40;

using detail::Handle;
using detail::retry_openat;
using detail::split_absolute;
using detail::stat_of;
using detail::within;

Handle duplicate(int fd) { return Handle(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

Folder folder_of(Handle handle) { return detail::HandleAccess::make<Folder>(std::move(handle)); }

std::optional<std::string> link_target(int link_fd) {
  std::string out(256, '\0');
  for (;;) {
    // The empty name makes readlinkat read the link that the handle itself stands for, so the
    // target belongs to the same item whose type was just checked, even if the name has been given
    // to something else since.
    ssize_t n = ::readlinkat(link_fd, "", out.data(), out.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

}  // namespace

SandboxResult<SandboxPlace> Sandbox::resolve(std::vector<std::string> names, bool follow_last) const {
  // chain[k] is the open folder at parts[0..k); chain[0] is the root.
  std::vector<Handle> chain;
  // The chain owns its handles and one of them is moved into the finished place, so it starts from
  // a duplicate and root_ stays with the sandbox.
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
      // Both shrink together, which keeps the chain one longer than parts. Climbing goes back to
      // the handle the walk came through rather than asking the system for "..".
      chain.pop_back();
      parts.pop_back();
      continue;
    }
    const bool last = pending.empty();
    // O_NOFOLLOW with O_PATH opens a link as itself, so its target can be read and judged here
    // before anything is followed.
    Handle entry(retry_openat(chain.back().get(), name.c_str(), O_PATH | O_NOFOLLOW));
    if (!entry) return SandboxError::not_found();
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return SandboxError::not_found();

    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      // The count runs over the whole resolution, so two links that name each other end as
      // not_found at the 41st hop.
      if (++hops > kMaxLinkHops) return SandboxError::not_found();
      auto target = link_target(entry.get());
      if (!target || target->empty()) return SandboxError::not_found();
      auto target_names = split_absolute(*target);
      if ((*target)[0] == '/') {
        // An absolute target must name the root or something below it.
        if (target_names.size() < root_parts_.size()) return SandboxError::outside();
        for (std::size_t i = 0; i < root_parts_.size(); ++i)
          if (target_names[i] != root_parts_[i]) return SandboxError::outside();
        // With the root /srv/box, the target /srv/box/a/b leaves "a" and "b". They count from the
        // root, so the chain is cut back to the root's handle and parts is emptied.
        target_names.erase(target_names.begin(), target_names.begin() + static_cast<long>(root_parts_.size()));
        chain.resize(1);
        parts.clear();
      }
      // The target's names go in front of those still waiting, so the rest of the path goes on
      // from where the link leads. `last` is worked out anew for each of them.
      pending.insert(pending.begin(), std::make_move_iterator(target_names.begin()),
                     std::make_move_iterator(target_names.end()));
      continue;
    }

    if (last) {
      Handle holder = std::move(chain.back());
      // The holder is checked where it is now, since a folder opened earlier in the loop may have
      // been moved out of the root meanwhile.
      if (!within(root_parts_, holder.get())) return SandboxError::outside();
      parts.push_back(name);
      return SandboxPlace(folder_of(std::move(holder)), std::move(name), std::move(parts), stat_of(st));
    }
    if (!S_ISDIR(st.st_mode)) return SandboxError::not_found();
    chain.push_back(std::move(entry));
    parts.push_back(std::move(name));
  }

  // The names ended on a folder reached through links or none at all: the place is that folder.
  struct stat st {};
  if (::fstat(chain.back().get(), &st) != 0) return SandboxError::not_found();
  if (parts.empty()) {
    if (!within(root_parts_, chain[0].get())) return SandboxError::outside();
    return SandboxPlace(folder_of(std::move(chain[0])), "", {}, stat_of(st));
  }
  // The chain holds one handle more than parts has names, so the entry before the last is the
  // folder that holds parts.back().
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
  // An empty list would mean the root, which cannot be a new item in a folder.
  if (!names || names->empty()) return SandboxError::outside();
  std::string name = std::move(names->back());
  names->pop_back();
  auto parent = resolve(std::move(*names), true);
  if (!parent) return std::move(parent).error();
  return fresh_in(*parent, name);
}

SandboxResult<SandboxPlace> Sandbox::fresh_in(const SandboxPlace& parent, std::string_view name) const {
  if (!is_storable_name(name)) return SandboxError::outside();
  // A place from fresh_in carries no stat, so it cannot serve as a parent until existing has
  // resolved it again after the folder was made.
  if (!parent.stat_ || parent.stat_->type != EntryType::folder) return SandboxError::not_found();
  Handle folder;
  if (parent.is_root()) {
    folder = duplicate(detail::fd_of(parent.folder_));
  } else {
    // If the parent's name was turned into a link or a file after it was resolved, these flags
    // make the open fail.
    folder = Handle(
        retry_openat(detail::fd_of(parent.folder_), parent.name_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
  }
  if (!folder) return SandboxError::not_found();
  if (!within(root_parts_, folder.get())) return SandboxError::outside();
  std::vector<std::string> parts = parent.parts_;
  parts.emplace_back(name);
  return SandboxPlace(folder_of(std::move(folder)), std::string(name), std::move(parts), std::nullopt);
}

// Works on the text alone and asks the file system nothing, so links are not followed and ".." is
// refused. With the root /srv/box, /srv/box/a/./b gives "a/b", and the root itself gives an empty
// text, not nullopt.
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

}  // namespace varn::platform
