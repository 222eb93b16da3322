// File operations confined to one folder (the open server's), for paths that come from the
// page. Everything works on open handles, never on path strings: the root is opened as a folder
// handle, each name is looked up relative to the handle of the folder that holds it, links are
// read and followed by hand and must stay inside, and what is finally acted on has its real path
// checked. A folder swapped for a link between a check and its use cannot lead an operation out
// of the root, and nothing here ever writes through a link.
//
//   auto box = Sandbox::open(server_folder);             // once per command call
//   auto place = box->existing("world/level.dat");      // SandboxResult<SandboxPlace>
//   auto items = box->list(*box->existing("world"));    // records of one folder, links unfollowed
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn/platform/detail/handle.hpp"
#include "varn/platform/folder.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/platform/regular_file.hpp"
#include "varn/result.hpp"

namespace varn::platform {

enum class EntryType { file, folder, link, other };

// One entry's record, read without following a link at its name.
struct EntryStat {
  EntryType type = EntryType::other;
  std::uint64_t size = 0;         // bytes; for a link, the length of what it points to
  std::int64_t modified_ms = 0;   // since the Unix epoch, negative before it
  std::uint32_t permissions = 0;  // the mode's permission bits
};

struct FolderItem {
  std::string name;  // as the file system stores it (bytes, maybe not UTF-8)
  EntryStat stat;
};

enum class SandboxErrorKind {
  outside,         // the text is refused, or it leads out of the root
  not_found,       // it does not resolve (missing, not a folder on the way, unreadable)
  already_exists,  // something (a dangling link too) already has the name
  io,              // any other failure of the system
};

class SandboxError {
 public:
  static SandboxError outside() { return SandboxError(SandboxErrorKind::outside); }
  static SandboxError not_found() { return SandboxError(SandboxErrorKind::not_found); }
  static SandboxError already_exists() { return SandboxError(SandboxErrorKind::already_exists); }
  static SandboxError io(IoError error) { return SandboxError(std::move(error)); }
  // EEXIST becomes already_exists, everything else io.
  static SandboxError from_os(int code);

  SandboxErrorKind kind() const noexcept { return kind_; }
  // Set exactly for kind io.
  const std::optional<IoError>& io_error() const noexcept { return io_; }

 private:
  explicit SandboxError(SandboxErrorKind kind) : kind_(kind) {}
  explicit SandboxError(IoError error) : kind_(SandboxErrorKind::io), io_(std::move(error)) {}
  SandboxErrorKind kind_;
  std::optional<IoError> io_;
};

template <class T>
using SandboxResult = Result<T, SandboxError>;

// Where an entry is: the open folder that holds it and its name there. The root itself is the
// place with no name (its folder is the root).
class SandboxPlace {
 public:
  bool is_root() const noexcept { return parts_.empty(); }
  // The names from the root down to this entry, as stored on disk (links resolved).
  const std::vector<std::string>& parts() const noexcept { return parts_; }
  // The entry's own name ("" for the root).
  const std::string& name() const noexcept { return name_; }
  // The record found while resolving; none for a place where nothing was yet.
  const std::optional<EntryStat>& stat() const noexcept { return stat_; }

 private:
  friend class Sandbox;
  SandboxPlace(Folder folder, std::string name, std::vector<std::string> parts, std::optional<EntryStat> stat)
      : folder_(std::move(folder)), name_(std::move(name)), parts_(std::move(parts)), stat_(stat) {}
  Folder folder_;  // the holding folder (the root for the root place)
  std::string name_;
  std::vector<std::string> parts_;
  std::optional<EntryStat> stat_;
};

// An item met by a walk. The record beyond its type is read only when asked for.
class WalkItem {
 public:
  std::string_view name() const noexcept { return name_; }
  // A folder is walked into; a link never is.
  EntryType type() const noexcept { return type_; }
  // The item's record (not following a link); nothing when it vanished meanwhile.
  std::optional<EntryStat> stat() const;
  // "a/b/name": the names from the root, joined with "/", as stored on disk.
  std::string relative_path() const;
  // The names from the root down to the folder that holds the item ({} in the root), as a
  // SandboxPlace's parts() name a place.
  const std::vector<std::string>& folder_parts() const noexcept { return *folder_parts_; }

 private:
  friend class Sandbox;
  WalkItem(const detail::Handle& folder, const std::vector<std::string>* folder_parts, std::string_view name,
           EntryType type)
      : folder_(&folder), folder_parts_(folder_parts), name_(name), type_(type) {}
  const detail::Handle* folder_;
  const std::vector<std::string>* folder_parts_;
  std::string_view name_;
  EntryType type_;
};

enum class WalkStep { go_on, stop };

class Sandbox {
 public:
  // The folder at `path` could not be opened (`error` set), or it is not a folder (`real_path`
  // says where the path led).
  struct OpenFailure {
    std::optional<IoError> error;
    std::filesystem::path real_path;
  };

  // Opens the root. Links on the way to it, its own name included, are followed: the user
  // chose this folder. The root's real path is taken from the open handle.
  static Result<Sandbox, OpenFailure> open(const std::filesystem::path& folder);

  Sandbox(Sandbox&&) noexcept;
  Sandbox& operator=(Sandbox&&) noexcept;
  ~Sandbox();

  // The root's absolute real path (links resolved), as the open handle names it.
  const std::filesystem::path& root_path() const noexcept { return root_path_; }

  // An entry that exists. Every link on the way is followed when it stays inside; with
  // `follow_last` false a link at the final name is the place itself (to act on the link).
  SandboxResult<SandboxPlace> existing(std::string_view text, bool follow_last = true) const;
  // A place where something is to be made: an existing folder inside the root (links
  // followed) and a final name there, looked at by nobody yet. Never the root itself.
  SandboxResult<SandboxPlace> fresh(std::string_view text) const;
  // The place of `name` (a storable name, else outside) in the existing folder at `folder`.
  SandboxResult<SandboxPlace> fresh_in(const SandboxPlace& folder, std::string_view name) const;
  // The text relative to the root of an absolute path whose names begin with the root's;
  // nothing for any other path. Purely lexical.
  std::optional<std::string> relative_text_of(const std::filesystem::path& absolute) const;

  // The record at the place now, not following a link; nothing when the name is free.
  SandboxResult<std::optional<EntryStat>> look(const SandboxPlace& place) const;
  // Every item of the folder at `place` ("." and ".." never), in the system's order.
  SandboxResult<std::vector<FolderItem>> list(const SandboxPlace& place) const;
  // Walks the folder at `place` and everything below it: the pending folders on a stack, the
  // one pushed last read next; the items of one folder in the system's order; links and
  // whatever is not a folder never entered. Folders that cannot be read are skipped. Stops
  // when `visit` says so.
  void walk(const SandboxPlace& place, const std::function<WalkStep(const WalkItem&)>& visit) const;

  // Opens the regular file at the place (a link there is refused, as is a named pipe, a
  // device or a socket), never blocking on the open.
  SandboxResult<RegularFile> open_file(const SandboxPlace& place) const;

  // Makes one folder at the place; a taken name (a dangling link too) is already_exists.
  SandboxResult<void> make_folder(const SandboxPlace& place) const;
  // Removes the entry at the place as itself: a link is removed, never followed; a folder
  // goes with everything inside it, links inside removed as links.
  SandboxResult<void> remove(const SandboxPlace& place) const;
  // Renames `from` to `to`, never replacing what is at `to` (already_exists).
  SandboxResult<void> move(const SandboxPlace& from, const SandboxPlace& to) const;
  // Copies `source` from its current position, up to the size it had when it was opened (a
  // file that grows meanwhile or never ends is not followed), into a new file at `to`,
  // created exclusively (a taken name, a dangling link too, is already_exists) and forced to
  // disk. A copy that fails part-way removes what it made.
  SandboxResult<void> copy_in(RegularFile& source, const SandboxPlace& to) const;
  // Writes `bytes` as the whole content at the place: a temporary sibling created exclusively,
  // forced to disk and renamed over the name, so a failure never leaves a cut-short file. A
  // regular file there passes its permission bits on.
  SandboxResult<void> write_replacing(const SandboxPlace& place, std::string_view bytes) const;
  // The same with the content copied from `source` as copy_in copies it.
  SandboxResult<void> copy_replacing(RegularFile& source, const SandboxPlace& place) const;

  // Test hook: runs once in every operation above after the places were resolved and before
  // anything is done with them, so a test can swap a folder or a file for a link in between.
  void set_before_use_hook(std::function<void()> hook) { before_use_ = std::move(hook); }

 private:
  Sandbox(detail::Handle root, std::filesystem::path root_path, std::vector<std::string> root_parts)
      : root_(std::move(root)), root_path_(std::move(root_path)), root_parts_(std::move(root_parts)) {}
  SandboxResult<SandboxPlace> resolve(std::vector<std::string> names, bool follow_last) const;
  void before_use() const;

  detail::Handle root_;
  std::filesystem::path root_path_;
  std::vector<std::string> root_parts_;
  std::function<void()> before_use_;
};

// Copies a file's content (as Sandbox::copy_in copies it) to `destination`, a path the user
// chose outside any sandbox: into a temporary sibling created exclusively, forced to disk and
// renamed over it (a link at `destination` is replaced, never followed). A failure removes the
// temporary sibling.
Result<void, IoError> copy_to_chosen_path(RegularFile& source, const std::filesystem::path& destination);

}  // namespace varn::platform
