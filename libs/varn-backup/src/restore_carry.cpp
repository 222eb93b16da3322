// The live files a restore's swap would take away that its safety snapshot does not hold: they
// are carried back into the restored tree, or, where the backup puts something in their place,
// they refuse the restore before anything is moved.
#include "create_steps.hpp"
#include "restore_steps.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/folder_listing.hpp"
#include "varn/platform/unicode.hpp"

#include <algorithm>
#include <functional>

namespace varn::backup::detail {
namespace {

using platform::Folder;
using platform::FolderChain;
using platform::IoError;

// How many of the files a restore would lose are named in its refusal.
constexpr std::size_t kLostPathsNamed = 5;

std::string display(const Components& components) {
  std::string out;
  for (const std::string& c : components) {
    if (!out.empty()) out += '/';
    out += platform::lossy_utf8(c);
  }
  return out;
}

// Whether a walk of the live tree reports an entry of this kind: what a restore could take away.
bool is_leaf_kept(platform::ListedKind kind) {
  return kind == platform::ListedKind::regular_file || kind == platform::ListedKind::link;
}

// Calls `visit` with the components and kind of every regular file and link at or below `name`
// in `root`, depth first, links never followed, each folder's entries in the order of their
// bytes: so the paths come in the order backups write their entries in.
Result<void, IoError> each_file_or_link(
    const Folder& root, const std::string& name,
    const std::function<Result<void, IoError>(const Components&, platform::ListedKind)>& visit) {
  auto kind = platform::entry_kind_at(root, name);
  if (!kind) return kind.error();
  if (!kind.value()) return {};
  if (kind.value() != platform::ListedKind::folder) {
    if (is_leaf_kept(*kind.value())) return visit({name}, *kind.value());
    return {};
  }
  struct Level {
    std::vector<platform::ListedEntry> entries;
    std::size_t next = 0;
  };
  FolderChain chain(root);
  Components path;
  std::vector<Level> levels;
  auto enter = [&](const std::string& entry) -> Result<void, IoError> {
    path.push_back(entry);
    auto opened = chain.at(path, path.size());
    if (!opened) return opened.error();
    auto listing = platform::list_folder(*opened.value());
    if (!listing) return listing.error();
    std::sort(
        listing.value().begin(), listing.value().end(),
        [](const platform::ListedEntry& a, const platform::ListedEntry& b) { return name_before(a.name, b.name); });
    levels.push_back({std::move(listing.value()), 0});
    return {};
  };
  if (auto entered = enter(name); !entered) return entered.error();
  while (!levels.empty()) {
    Level& at = levels.back();
    if (at.next == at.entries.size()) {
      levels.pop_back();
      path.pop_back();
      continue;
    }
    platform::ListedEntry& entry = at.entries[at.next++];
    if (entry.kind == platform::ListedKind::folder) {
      if (auto entered = enter(entry.name); !entered) return entered.error();
      continue;
    }
    if (!is_leaf_kept(entry.kind)) continue;
    path.push_back(entry.name);
    auto visited = visit(path, entry.kind);
    path.pop_back();
    if (!visited) return visited;
  }
  return {};
}

// Whether anything staged stands at `components`, or a file stands where a folder of it would be.
bool staged_at(const Folder& staging, const Components& components) {
  auto at = staging.duplicate();
  if (!at) return true;
  Folder folder = std::move(at.value());
  for (std::size_t i = 0; i < components.size(); ++i) {
    auto kind = platform::entry_kind_at(folder, components[i]);
    if (!kind) return true;
    if (!kind.value()) return false;
    if (i + 1 == components.size() || kind.value() != platform::ListedKind::folder) return true;
    auto next = platform::open_subfolder(folder, components[i]);
    if (!next) return true;
    folder = std::move(next.value());
  }
  return true;
}

}  // namespace

// A file the snapshot could not read, a name it could not store, a link: never stored. A link
// where the backup puts something gives way to the backup's item (what it leads to stays).
BackupResult<std::vector<Components>> files_to_carry_back(const Folder& live, const Folder& staging,
                                                          const std::vector<std::string>& names, HeldNames& held) {
  std::vector<Components> carried;
  std::vector<std::string> lost;
  std::uint64_t lost_count = 0;
  for (const std::string& name : names) {
    auto walked = each_file_or_link(
        live, name, [&](const Components& path, platform::ListedKind kind) -> Result<void, IoError> {
          bool link = kind == platform::ListedKind::link;
          if (!link) {
            auto is_held = held.holds(join(path));
            if (!is_held) return is_held.error();
            if (is_held.value()) return {};
          }
          if (!staged_at(staging, path)) {
            carried.push_back(path);
            return {};
          }
          if (link) {
            log::info(kRestoreTarget, "a link gives way to what the backup holds in its place",
                      {{"path", display(path)}});
            return {};
          }
          ++lost_count;
          if (lost.size() < kLostPathsNamed) lost.push_back(display(path));
          return {};
        });
    if (!walked) return BackupError::io(walked.error());
  }
  if (lost_count) return BackupError::files_would_be_lost(lost_count, std::move(lost));
  return carried;
}

}  // namespace varn::backup::detail
