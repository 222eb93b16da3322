// The walk of a server folder: which of its files a backup takes, and in what order.
#include "create_steps.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/folder_listing.hpp"
#include "varn/platform/folder_tree.hpp"
#include "varn/platform/unicode.hpp"
#include "varn/zip/entry_name.hpp"

#include <algorithm>

namespace varn::backup {
namespace detail {
namespace {

// A last-in first-out stack of folders, links never followed, nothing but regular files taken.
// A folder that cannot be opened or listed contributes nothing.
Walk walk(const platform::Folder& root) {
  Walk out;
  std::vector<std::vector<std::string>> stack;
  stack.emplace_back();
  platform::FolderChain chain(root);
  while (!stack.empty()) {
    std::vector<std::string> at = std::move(stack.back());
    stack.pop_back();
    auto folder = chain.at(at, at.size());
    if (!folder) continue;
    auto listing = platform::list_folder(*folder.value());
    if (!listing) continue;
    std::string path_prefix;
    std::string name_prefix;
    for (const std::string& c : at) {
      path_prefix += c;
      path_prefix += '/';
      name_prefix += platform::lossy_utf8(c);
      name_prefix += '/';
    }
    for (platform::ListedEntry& entry : listing.value()) {
      if (at.empty() && is_reserved_top_level_name(entry.name)) continue;
      switch (entry.kind) {
        case platform::ListedKind::link: {
          std::string name = name_prefix + platform::lossy_utf8(entry.name);
          log::debug(kCreateTarget, "skipping a symbolic link", {{"path", name}});
          out.note_link(std::move(name));
          break;
        }
        case platform::ListedKind::folder: {
          std::vector<std::string> path = at;
          path.push_back(std::move(entry.name));
          stack.push_back(std::move(path));
          break;
        }
        case platform::ListedKind::regular_file: {
          std::string name = name_prefix + platform::lossy_utf8(entry.name);
          Item item;
          item.size = entry.size;
          item.path_at = out.text.size();
          item.path_size = static_cast<std::uint32_t>(path_prefix.size() + entry.name.size());
          out.text += path_prefix;
          out.text += entry.name;
          item.name_at = item.path_at;
          item.name_size = static_cast<std::uint32_t>(name.size());
          if (out.path(item) != name) {
            item.name_at = out.text.size();
            out.text += name;
          }
          out.items.push_back(item);
          break;
        }
        case platform::ListedKind::other:
          // A named pipe, device or socket: reading it could block for ever.
          log::debug(kCreateTarget, "skipping an entry that is not a regular file",
                     {{"path", name_prefix + platform::lossy_utf8(entry.name)}});
          break;
      }
    }
  }
  return out;
}

void sort_walk(Walk& walk) {
  std::sort(walk.items.begin(), walk.items.end(),
            [&](const Item& a, const Item& b) { return name_before(walk.name(a), walk.name(b)); });
}

// Names the platform's file-name rule refuses (on Linux only names a Windows reader would take
// for a root, a drive or a way up) and names that two files share once converted to UTF-8 are
// left out, so every archive made here can be restored whole.
void mark_unstorable(Walk& walk) {
  for (std::size_t i = 0; i < walk.items.size(); ++i) {
    Item& item = walk.items[i];
    if (!zip::is_plain_entry_name(walk.name(item))) {
      item.unstorable = Unstorable::refused_name;
    } else if (i > 0 && walk.name(walk.items[i - 1]) == walk.name(item)) {
      item.unstorable = Unstorable::same_name;
    }
  }
}

}  // namespace

Walk walk_server_folder(const platform::Folder& root) {
  Walk files = walk(root);
  sort_walk(files);
  mark_unstorable(files);
  for (const Item& item : files.items) files.bytes += item.size;
  return files;
}

}  // namespace detail

bool is_excluded_top_level_name(std::string_view name) {
  std::string lower = platform::to_lower(platform::lossy_utf8(name));
  return std::find(EXCLUDED_TOP_LEVEL_NAMES.begin(), EXCLUDED_TOP_LEVEL_NAMES.end(), lower) !=
         EXCLUDED_TOP_LEVEL_NAMES.end();
}

bool is_restore_folder_name(std::string_view name) {
  return name == STAGING_FOLDER_NAME || name == REPLACED_FOLDER_NAME || name == DISCARDED_FOLDER_NAME ||
         name == SWAP_RECORD_NAME;
}

bool is_reserved_top_level_name(std::string_view name) {
  return is_excluded_top_level_name(name) || is_restore_folder_name(name);
}

}  // namespace varn::backup
