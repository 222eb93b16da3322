/*
 * Turns raw folder items into listing entries, puts them in display order and writes them as JSON.
 * Names are made readable first, then sorted and classified, so the order and the kind follow the
 * text the page shows. Folder listings and search results share one ordering routine, which
 * returns positions rather than moving records while it sorts. The order is also written out as a
 * plain comparison, and the JSON has both a value form and a direct text form; each pair has to be
 * changed together.
 */
#include "cmd/files/entries.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <utility>

#include "varn/platform/unicode.hpp"

namespace varn::desktop::cmd {
namespace {

bool is_ascii(std::string_view s) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // less than 0x80.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lower(std::string_view s) { return lower_case_name(s); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Most names are plain ASCII, which is readable as it is.
std::string readable(std::string_view bytes) {
  return is_ascii(bytes) ? std::string(bytes) : platform::lossy_utf8(bytes);
}

struct Extension {
  std::string_view name;
  EntryKind kind;
};

// Names here must be lower-case ASCII, because only the file's extension is lowered before the
// comparison; an entry spelled "PNG" would never match.
constexpr std::array kExtensions = {
    Extension{"md", EntryKind::text},         Extension{"sh", EntryKind::text},
    Extension{"txt", EntryKind::text},        Extension{"log", EntryKind::text},
    Extension{"yml", EntryKind::text},        Extension{"cfg", EntryKind::text},
    Extension{"ini", EntryKind::text},        Extension{"csv", EntryKind::text},
    Extension{"xml", EntryKind::text},        Extension{"bat", EntryKind::text},
    Extension{"json", EntryKind::text},       Extension{"yaml", EntryKind::text},
    Extension{"toml", EntryKind::text},       Extension{"conf", EntryKind::text},
    Extension{"snbt", EntryKind::text},       Extension{"mcmeta", EntryKind::text},
    Extension{"properties", EntryKind::text}, Extension{"png", EntryKind::image},
    Extension{"jpg", EntryKind::image},       Extension{"gif", EntryKind::image},
    Extension{"bmp", EntryKind::image},       Extension{"ico", EntryKind::image},
    Extension{"jpeg", EntryKind::image},      Extension{"webp", EntryKind::image},
    Extension{"gz", EntryKind::archive},      Extension{"7z", EntryKind::archive},
    Extension{"xz", EntryKind::archive},      Extension{"zip", EntryKind::archive},
    Extension{"tgz", EntryKind::archive},     Extension{"tar", EntryKind::archive},
    Extension{"rar", EntryKind::archive},     Extension{"jar", EntryKind::jar},
};

// The entry's name must be set before this runs, since the kind is read from it. Folders report
// size 0 whatever the system says. A time before the epoch becomes 0; cast directly, -1 would turn
// into 18446744073709551615.
void fill_record(FileEntry& entry, const platform::EntryStat& stat) {
  entry.is_dir = stat.type == platform::EntryType::folder;
  entry.size = entry.is_dir ? 0 : stat.size;
  entry.modified_ms = stat.modified_ms < 0 ? 0 : static_cast<std::uint64_t>(stat.modified_ms);
  entry.kind = entry.is_dir ? EntryKind::directory : classify_entry_kind(entry.name);
}

// The positions of `count` entries in the order of compare_file_entries, equal ones in their
// own order. Each name is lower-cased once into one block of text, and the keys hold
// everything a comparison needs: the first 16 bytes as two big-endian words (zero-padded; no
// name holds a zero byte, so a shorter name still sorts first), the rest as a span of the
// block, and the position as the last word, which makes the order stable.
template <class NameOf, class IsDir>
std::vector<std::uint32_t> listing_order(std::size_t count, NameOf name_of, IsDir is_dir) {
  std::string text;
  std::size_t length = 0;
  for (std::size_t i = 0; i < count; ++i) length += name_of(i).size();
  text.resize(length);
  struct Key {
    std::uint64_t head[2];
    std::uint32_t from;
    std::uint32_t size;
    std::uint32_t index;
    bool folder;
  };
  std::vector<Key> keys(count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = name_of(i);
    std::size_t size = name.size();
    if (is_ascii(name)) {
      for (std::size_t j = 0; j < size; ++j) text[at + j] = ascii_lower(name[j]);
    } else {
      const std::string lowered = platform::to_lower(name);
      // Lower-casing can change the byte length: U+0130 takes two bytes and its lower-case form
      // three. The block is resized by the difference, and only the length matters, because
      // everything from this name's start onwards is still unwritten.
      text.resize(text.size() - size + lowered.size());
      size = lowered.size();
      std::copy(lowered.begin(), lowered.end(), text.begin() + static_cast<std::ptrdiff_t>(at));
    }
    Key& key = keys[i];
    key.head[0] = key.head[1] = 0;
    // Byte 0 goes to the top of the first word and byte 8 to the top of the second, so comparing
    // integers compares text. "ab" gives 0x6162000000000000, which is below 0x6162630000000000 for
    // "abc".
    for (std::size_t j = 0; j < std::min<std::size_t>(size, 16); ++j)
      key.head[j / 8] |= std::uint64_t{static_cast<unsigned char>(text[at + j])} << (56 - 8 * (j % 8));
    key.from = static_cast<std::uint32_t>(at);
    key.size = static_cast<std::uint32_t>(size);
    key.index = static_cast<std::uint32_t>(i);
    key.folder = is_dir(i);
    at += size;
  }
  // Taken only after the loop, as a resize there may move the buffer and leave an earlier view
  // dangling.
  const std::string_view block = text;
  // Read only when the first 16 bytes are equal. A name of 16 bytes or fewer has an empty rest and
  // so sorts before a longer name that starts with it.
  const auto rest = [block](const Key& k) {
    return k.size > 16 ? block.substr(k.from + 16, k.size - 16) : std::string_view();
  };
  std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
    // When just one of the two is a folder, it goes first whatever the names are.
    if (x.folder != y.folder) return x.folder;
    if (x.head[0] != y.head[0]) return x.head[0] < y.head[0];
    if (x.head[1] != y.head[1]) return x.head[1] < y.head[1];
    if (int c = rest(x).compare(rest(y)); c != 0) return c < 0;  // bytes as unsigned char
    return x.index < y.index;
  });
  std::vector<std::uint32_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = keys[i].index;
  return order;
}

}  // namespace

// Plain ASCII, the common case, without a round trip through ICU.
std::string lower_case_name(std::string_view s) {
  if (!is_ascii(s)) return platform::to_lower(s);
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view entry_kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::directory:
      return "directory";
    case EntryKind::text:
      return "text";
    case EntryKind::image:
      return "image";
    case EntryKind::archive:
      return "archive";
    case EntryKind::jar:
      return "jar";
    // Leaves the switch, so binary and a value outside the enumerators share the final return.
    case EntryKind::binary:
      break;
  }
  return "binary";
}

EntryKind classify_entry_kind(std::string_view name) {
  // Only the last dot counts: "backup.tar.gz" is looked up as "gz" and is an archive, while
  // ".properties" is text. A name with no dot, or with nothing after its last one, is binary.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return EntryKind::binary;
  const std::string_view extension = name.substr(dot + 1);
  if (!is_ascii(extension)) {
    const std::string lowered = lower(extension);
    for (const auto& e : kExtensions)
      if (e.name == lowered) return e.kind;
    return EntryKind::binary;
  }
  // The sizes are compared first because std::equal reads as many characters from the known name
  // as the extension has. Lowering each character in place avoids building a string for each
  // entry.
  for (const auto& e : kExtensions)
    if (e.name.size() == extension.size() && std::equal(extension.begin(), extension.end(), e.name.begin(),
                                                        [](char c, char known) { return ascii_lower(c) == known; }))
      return e.kind;
  return EntryKind::binary;
}

// The parts "world" and "region" give "world/region"; no parts, meaning the server folder itself,
// give an empty string.
std::string relative_display_path(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += platform::lossy_utf8(part);
  }
  return out;
}

FileEntry make_file_entry_at(std::string_view relative_path, std::string_view name, const platform::EntryStat& stat) {
  FileEntry entry;
  entry.name = readable(name);
  // "/" is never part of an ill-formed sequence, so the whole path can be made readable at once.
  entry.path = readable(relative_path);
  fill_record(entry, stat);
  return entry;
}

std::vector<FileEntry> make_sorted_folder_entries(const std::vector<std::string>& folder_parts,
                                                  std::vector<platform::FolderItem> items) {
  // The folder's readable path is made once; each segment is made readable on its own, which
  // gives the same text as the whole path at once. Each entry is built once, in its place.
  std::string prefix = relative_display_path(folder_parts);
  // An empty prefix stays empty, so entries directly in the server folder get "name" and not
  // "/name".
  if (!prefix.empty()) prefix += '/';
  // This has to come before the ordering, which must see the names as they will be shown.
  for (auto& item : items)
    if (!is_ascii(item.name)) item.name = platform::lossy_utf8(item.name);
  // The name callback states a reference as its return type; without it the lambda would return a
  // copy of the string at each call.
  const auto order = listing_order(
      items.size(), [&](std::size_t i) -> const std::string& { return items[i].name; },
      [&](std::size_t i) { return items[i].stat.type == platform::EntryType::folder; });
  std::vector<FileEntry> entries(items.size());
  for (std::size_t at = 0; at < order.size(); ++at) {
    FileEntry& entry = entries[at];
    platform::FolderItem& item = items[order[at]];
    // Room for the whole path is reserved up front so that adding the name need not allocate
    // again. The name is copied into the path before it is moved into the entry, and the record is
    // filled last because it reads the entry's name.
    entry.path.reserve(prefix.size() + item.name.size());
    entry.path = prefix;
    entry.path += item.name;
    entry.name = std::move(item.name);
    fill_record(entry, item.stat);
  }
  return entries;
}

// Lowers both names at each call, which is costly in a large sort; listing_order applies the same
// rule with the names lowered once.
bool compare_file_entries(const FileEntry& a, const FileEntry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return lower(a.name) < lower(b.name);  // std::string compares bytes as unsigned char
}

void sort_file_entries(std::vector<FileEntry>& entries) {
  if (entries.size() < 2) return;
  const auto order = listing_order(
      entries.size(), [&](std::size_t i) -> const std::string& { return entries[i].name; },
      [&](std::size_t i) { return entries[i].is_dir; });
  std::vector<FileEntry> sorted;
  sorted.reserve(entries.size());
  // The order holds each position exactly once, so no entry is moved from twice.
  for (const std::uint32_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

json::Value serialize_file_entry(const FileEntry& entry) {
  json::Value out = json::Value::object();
  out["name"] = entry.name;
  out["path"] = entry.path;
  out["isDir"] = entry.is_dir;
  out["size"] = entry.size;
  out["modifiedMs"] = entry.modified_ms;
  out["kind"] = std::string(entry_kind_name(entry.kind));
  return out;
}

json::Value serialize_file_entries(const std::vector<FileEntry>& entries) {
  json::Value out = json::Value::array();
  for (const auto& entry : entries) out.push_back(serialize_file_entry(entry));
  return out;
}

// The keys and value forms must match serialize_file_entry, as the page reads both.
std::string file_entries_json(const std::vector<FileEntry>& entries) {
  std::string out;
  // Names, paths and the fixed parts of a record; a name with escapes grows it once more.
  std::size_t guess = 2;
  for (const auto& entry : entries) guess += entry.name.size() + entry.path.size() + 96;
  out.reserve(guess);
  out += '[';
  for (const auto& entry : entries) {
    // A length above 1 means a record already follows the opening bracket, so the first record
    // gets no comma.
    if (out.size() > 1) out += ',';
    out += R"({"name":)";
    json::append_string(out, entry.name);
    out += R"(,"path":)";
    json::append_string(out, entry.path);
    out += entry.is_dir ? R"(,"isDir":true,"size":)" : R"(,"isDir":false,"size":)";
    json::append_integer(out, entry.size);
    out += R"(,"modifiedMs":)";
    json::append_integer(out, entry.modified_ms);
    out += R"(,"kind":")";
    // Written without escaping, between quotes held in the literals around it; this works because
    // the kind names are plain lower-case words.
    out += entry_kind_name(entry.kind);
    out += R"("})";
  }
  out += ']';
  return out;
}

}  // namespace varn::desktop::cmd
