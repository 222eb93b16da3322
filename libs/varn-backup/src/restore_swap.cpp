#include "restore_swap.hpp"

#include "backups_folder.hpp"

#include "varn/backup/create.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/file_system.hpp"
#include "varn/platform/folder_listing.hpp"
#include "varn/platform/folder_tree.hpp"
#include "varn/platform/regular_file.hpp"
#include "varn/platform/safe_write.hpp"

#include <algorithm>

namespace varn::backup::detail {
namespace {

using platform::Folder;
using platform::IoError;

constexpr std::string_view kHeader = "varn-restore-swap 1";
// A record is read whole; one of more than this is refused before the swap begins.
constexpr std::uint64_t kRecordCap = 64u << 20;

std::optional<IoError> fault_at(const RestoreOptions& options, RestorePoint point, std::string_view name) {
  return options.fault ? options.fault(point, name) : std::nullopt;
}

IoError unreadable_record(std::string_view why) {
  return IoError::custom(platform::IoErrorKind::invalid_data,
                         "the record of an interrupted restore " + std::string(why));
}

// Names are bytes: every byte that is not printable ASCII, and "%" and "/", is written as %XX.
std::string escape(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (c > ' ' && c < 0x7f && c != '%' && c != '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex(text[i + 1]), low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// One plain component: what the record may name, whatever the file holds.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string record_text(const SwapRecord& record) {
  std::string out = std::string(kHeader) + "\nbackup " + escape(record.label) + "\n";
  for (const std::string& item : record.items) out += "item " + escape(item) + "\n";
  for (const Components& path : record.carried) {
    out += "carry ";
    for (std::size_t i = 0; i < path.size(); ++i) out += (i ? "/" : "") + escape(path[i]);
    out += "\n";
  }
  return out + "end\n";
}

Result<SwapRecord, IoError> parse_record(std::string_view text) {
  SwapRecord record;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return unreadable_record("is cut short");
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 3 || lines.front() != kHeader || lines.back() != "end") {
    return unreadable_record("is not whole");
  }
  auto after = [](std::string_view line, std::string_view tag) -> std::optional<std::string_view> {
    if (!line.starts_with(tag)) return std::nullopt;
    return line.substr(tag.size());
  };
  auto label = after(lines[1], "backup ");
  auto label_text = label ? unescape(*label) : std::nullopt;
  if (!label_text) return unreadable_record("has no backup");
  record.label = std::move(*label_text);
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    if (auto item = after(lines[i], "item ")) {
      auto name = unescape(*item);
      if (!name || !is_plain_name(*name)) return unreadable_record("names an item badly");
      record.items.push_back(std::move(*name));
      continue;
    }
    auto carry = after(lines[i], "carry ");
    if (!carry) return unreadable_record("has a line it cannot hold");
    Components path;
    for (std::size_t start = 0;;) {
      std::size_t end = carry->find('/', start);
      auto component = unescape(carry->substr(start, end == std::string_view::npos ? end : end - start));
      if (!component || !is_plain_name(*component)) return unreadable_record("names a file badly");
      path.push_back(std::move(*component));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    // A carried file lies inside an item the swap moves, never beside them.
    if (path.size() < 2 || std::find(record.items.begin(), record.items.end(), path.front()) == record.items.end()) {
      return unreadable_record("names a file outside its items");
    }
    record.carried.push_back(std::move(path));
  }
  return record;
}

bool exists_at(const Folder& folder, std::string_view name, Result<void, IoError>& error) {
  auto kind = platform::entry_kind_at(folder, name);
  if (!kind) {
    error = kind.error();
    return false;
  }
  return kind.value().has_value();
}

// The folder `name` in `parent`, or nothing when there is none.
Result<std::optional<Folder>, IoError> open_if_there(const Folder& parent, std::string_view name) {
  auto kind = platform::entry_kind_at(parent, name);
  if (!kind) return kind.error();
  if (!kind.value()) return std::optional<Folder>();
  auto opened = platform::open_subfolder(parent, name);
  if (!opened) return opened.error();
  return std::optional<Folder>(std::move(opened.value()));
}

Result<Folder, IoError> open_or_make(const Folder& parent, std::string_view name) {
  if (auto made = platform::make_folder_at(parent, name); !made) return made.error();
  return platform::open_subfolder(parent, name);
}

// The folder that holds `path` below `root` (its last component left out), made on the way
// when `make`; nothing when a folder of it is missing and not made. One folder held at a time.
Result<std::optional<Folder>, IoError> parent_of(const Folder& root, const Components& path, bool make) {
  auto at = root.duplicate();
  if (!at) return at.error();
  Folder folder = std::move(at.value());
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (make) {
      auto next = open_or_make(folder, path[i]);
      if (!next) return next.error();
      folder = std::move(next.value());
      continue;
    }
    auto next = open_if_there(folder, path[i]);
    if (!next) return next.error();
    if (!next.value()) return std::optional<Folder>();
    folder = std::move(*next.value());
  }
  return std::optional<Folder>(std::move(folder));
}

Result<void, IoError> move(const RestoreOptions& options, RestorePoint point, std::string_view what, const Folder& from,
                           const Folder& to, std::string_view name) {
  if (auto fault = fault_at(options, point, what)) return *fault;
  return platform::rename_at(from, name, to, name, false);
}

std::string joined(const Components& path) {
  std::string out;
  for (const std::string& c : path) out += (out.empty() ? "" : "/") + c;
  return out;
}

}  // namespace

Result<void, IoError> write_swap_record(const Folder& parent, const SwapRecord& record) {
  std::string text = record_text(record);
  if (text.size() > kRecordCap) {
    return IoError::custom(platform::IoErrorKind::other, "too many files would have to be carried back");
  }
  return platform::write_file_in_folder(parent, SWAP_RECORD_NAME, text);
}

Result<std::optional<SwapRecord>, IoError> read_swap_record(const Folder& parent) {
  auto kind = platform::entry_kind_at(parent, SWAP_RECORD_NAME);
  if (!kind) return kind.error();
  if (!kind.value()) return std::optional<SwapRecord>();
  auto text = platform::read_regular_file_at(parent, std::filesystem::path(std::string(SWAP_RECORD_NAME)), kRecordCap,
                                             platform::FollowLinks::no);
  if (!text) return text.error();
  auto record = parse_record(text.value());
  if (!record) return record.error();
  return std::optional<SwapRecord>(std::move(record.value()));
}

namespace {

// The staging folder held, or opened by its name (made when `make`): nothing when it is gone.
Result<std::optional<Folder>, IoError> staging_of(const SwapFolders& at, bool make) {
  if (at.staging) {
    auto held = at.staging->duplicate();
    if (!held) return held.error();
    return std::optional<Folder>(std::move(held.value()));
  }
  if (!make) return open_if_there(at.parent, STAGING_FOLDER_NAME);
  auto made = open_or_make(at.parent, STAGING_FOLDER_NAME);
  if (!made) return made.error();
  return std::optional<Folder>(std::move(made.value()));
}

}  // namespace

Result<void, IoError> swap_forward(const SwapFolders& at, const SwapRecord& record, const RestoreOptions& options) {
  auto staging = staging_of(at, false);
  if (!staging) return staging.error();
  auto replaced = open_or_make(at.parent, REPLACED_FOLDER_NAME);
  if (!replaced) return replaced.error();
  Result<void, IoError> looked;
  for (const std::string& name : record.items) {
    // Gone from the staging folder: moved in already.
    if (!staging.value() || !exists_at(*staging.value(), name, looked)) {
      if (!looked) return looked;
      continue;
    }
    if (exists_at(at.live, name, looked)) {
      auto moved = move(options, RestorePoint::old_item_moved_aside, name, at.live, replaced.value(), name);
      if (!moved) return moved;
    }
    if (!looked) return looked;
    auto moved = move(options, RestorePoint::item_moved, name, *staging.value(), at.live, name);
    if (!moved) return moved;
  }
  for (const Components& path : record.carried) {
    auto from = parent_of(replaced.value(), path, false);
    if (!from) return from.error();
    // Not among the old items any more: carried already.
    if (!from.value() || !exists_at(*from.value(), path.back(), looked)) {
      if (!looked) return looked;
      continue;
    }
    auto to = parent_of(at.live, path, true);
    if (!to) return to.error();
    auto moved = move(options, RestorePoint::file_carried_back, joined(path), *from.value(), *to.value(), path.back());
    if (!moved) return moved;
  }
  return {};
}

Result<void, IoError> swap_back(const SwapFolders& at, const SwapRecord& record, const RestoreOptions& options) {
  auto staging_held = staging_of(at, true);
  if (!staging_held) return staging_held.error();
  const Folder& staging = *staging_held.value();
  auto replaced = open_if_there(at.parent, REPLACED_FOLDER_NAME);
  if (!replaced) return replaced.error();
  Result<void, IoError> looked;
  // Carried files are moved only once every item is in: an item still staged has none out.
  for (auto path = record.carried.rbegin(); path != record.carried.rend() && replaced.value(); ++path) {
    if (exists_at(staging, path->front(), looked)) continue;
    if (!looked) return looked;
    auto from = parent_of(at.live, *path, false);
    if (!from) return from.error();
    if (!from.value() || !exists_at(*from.value(), path->back(), looked)) {
      if (!looked) return looked;
      continue;
    }
    // The folders it was carried out of are still there among the old items.
    auto to = parent_of(*replaced.value(), *path, false);
    if (!to) return to.error();
    if (!to.value()) return IoError::from_os(ENOENT);
    auto moved = move(options, RestorePoint::item_put_back, joined(*path), *from.value(), *to.value(), path->back());
    if (!moved) return moved;
  }
  for (auto name = record.items.rbegin(); name != record.items.rend(); ++name) {
    if (!exists_at(staging, *name, looked)) {
      if (!looked) return looked;
      if (exists_at(at.live, *name, looked)) {
        auto moved = move(options, RestorePoint::item_put_back, *name, at.live, staging, *name);
        if (!moved) return moved;
      }
      if (!looked) return looked;
    }
    if (replaced.value() && exists_at(*replaced.value(), *name, looked)) {
      auto moved = move(options, RestorePoint::item_put_back, *name, *replaced.value(), at.live, *name);
      if (!moved) return moved;
    }
    if (!looked) return looked;
  }
  return {};
}

Result<void, IoError> end_swap(const SwapFolders& at, const RestoreOptions& options) {
  // Renames are durable once their file system is synced: nothing is set aside as garbage first.
  if (auto synced = platform::sync_file_system(at.live); !synced) return synced;
  Result<void, IoError> looked;
  if (exists_at(at.parent, REPLACED_FOLDER_NAME, looked)) {
    if (auto fault = fault_at(options, RestorePoint::swap_ending, REPLACED_FOLDER_NAME)) return *fault;
    auto renamed = platform::rename_at(at.parent, REPLACED_FOLDER_NAME, at.parent, DISCARDED_FOLDER_NAME, false);
    if (!renamed && renamed.error().os_code() == EEXIST) {
      // Garbage of an earlier restore that was never deleted.
      if (auto removed = platform::remove_tree_at(at.parent, DISCARDED_FOLDER_NAME); !removed) return removed;
      renamed = platform::rename_at(at.parent, REPLACED_FOLDER_NAME, at.parent, DISCARDED_FOLDER_NAME, false);
    }
    if (!renamed) return renamed;
  }
  if (!looked) return looked;
  if (auto fault = fault_at(options, RestorePoint::swap_ending, SWAP_RECORD_NAME)) return *fault;
  if (auto removed = platform::remove_file_at(at.parent, SWAP_RECORD_NAME); !removed) return removed;
  // Once the record is gone no one settles the swap again: that must not be lost either.
  return at.parent.sync();
}

}  // namespace varn::backup::detail

namespace varn::backup {

namespace {

// Where a swap's folders and record may lie: beside the backups, then in the server folder.
template <class Visit>
void each_swap_place(const platform::Folder& live, const std::filesystem::path& backups_folder, Visit visit) {
  if (auto beside = detail::open_no_link_folder(backups_folder)) visit(beside.value());
  visit(live);
}

}  // namespace

bool has_interrupted_restore(const std::filesystem::path& server_folder, const std::filesystem::path& backups_folder) {
  auto live = platform::Folder::open(server_folder);
  if (!live) return false;
  bool found = false;
  each_swap_place(live.value(), backups_folder, [&](const platform::Folder& parent) {
    auto kind = platform::entry_kind_at(parent, SWAP_RECORD_NAME);
    found = found || !kind || kind.value().has_value();
  });
  return found;
}

std::vector<InterruptedRestore> recover_interrupted_restores(const std::filesystem::path& server_folder,
                                                             const std::filesystem::path& backups_folder,
                                                             const RestoreOptions& options) {
  std::vector<InterruptedRestore> out;
  auto live = platform::Folder::open(server_folder);
  if (!live) return out;
  each_swap_place(live.value(), backups_folder, [&](const platform::Folder& parent) {
    auto record = detail::read_swap_record(parent);
    if (record && !record.value()) return;
    InterruptedRestore settled;
    if (!record) {
      settled.settled = SwapSettled::unsettled;
      settled.error = record.error();
    } else {
      const detail::SwapRecord& swap = *record.value();
      const detail::SwapFolders at{live.value(), parent};
      settled.label = swap.label;
      // Finished when it can be: that is what was asked for, and everything staged was checked
      // and synced before the record was written.
      auto forward = detail::swap_forward(at, swap, options);
      if (forward) forward = detail::end_swap(at, options);
      if (!forward) {
        settled.error = forward.error();
        auto back = detail::swap_back(at, swap, options);
        if (back) back = detail::end_swap(at, options);
        settled.settled = back ? SwapSettled::put_back : SwapSettled::unsettled;
      }
    }
    const std::string why = settled.error ? settled.error->message() : std::string();
    const std::string_view message = settled.settled == SwapSettled::finished ? "finished a restore that was cut short"
                                     : settled.settled == SwapSettled::put_back
                                         ? "put back a restore that was cut short and could not be finished"
                                         : "a restore that was cut short could be neither finished nor put back";
    log::emit(settled.settled == SwapSettled::unsettled ? log::Level::error : log::Level::warn, detail::kSwapTarget,
              message, {{"folder", server_folder}, {"backup", settled.label}, {"error", why}});
    out.push_back(std::move(settled));
  });
  return out;
}

}  // namespace varn::backup
