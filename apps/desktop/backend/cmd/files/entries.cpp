#include "cmd/files/entries.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>

#include "varn/platform/unicode.hpp"

namespace varn::desktop::cmd {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lower(std::string_view s) { return lower_case_name(s); }

struct Extension {
  std::string_view name;
  EntryKind kind;
};

constexpr std::array kExtensions = {
    Extension{"md", EntryKind::text},       Extension{"sh", EntryKind::text},
    Extension{"txt", EntryKind::text},      Extension{"log", EntryKind::text},
    Extension{"yml", EntryKind::text},      Extension{"cfg", EntryKind::text},
    Extension{"ini", EntryKind::text},      Extension{"csv", EntryKind::text},
    Extension{"xml", EntryKind::text},      Extension{"bat", EntryKind::text},
    Extension{"json", EntryKind::text},     Extension{"yaml", EntryKind::text},
    Extension{"toml", EntryKind::text},     Extension{"conf", EntryKind::text},
    Extension{"snbt", EntryKind::text},     Extension{"mcmeta", EntryKind::text},
    Extension{"properties", EntryKind::text},
    Extension{"png", EntryKind::image},     Extension{"jpg", EntryKind::image},
    Extension{"gif", EntryKind::image},     Extension{"bmp", EntryKind::image},
    Extension{"ico", EntryKind::image},     Extension{"jpeg", EntryKind::image},
    Extension{"webp", EntryKind::image},
    Extension{"gz", EntryKind::archive},    Extension{"7z", EntryKind::archive},
    Extension{"xz", EntryKind::archive},    Extension{"zip", EntryKind::archive},
    Extension{"tgz", EntryKind::archive},   Extension{"tar", EntryKind::archive},
    Extension{"rar", EntryKind::archive},
    Extension{"jar", EntryKind::jar},
};

}  // namespace

// Plain ASCII, the common case, without a round trip through ICU.
std::string lower_case_name(std::string_view s) {
  if (!is_ascii(s)) return platform::to_lower(s);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
    case EntryKind::binary:
      break;
  }
  return "binary";
}

EntryKind classify_entry_kind(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return EntryKind::binary;
  const std::string extension = lower(name.substr(dot + 1));
  for (const auto& e : kExtensions)
    if (e.name == extension) return e.kind;
  return EntryKind::binary;
}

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
  entry.name = platform::lossy_utf8(name);
  // "/" is never part of an ill-formed sequence, so the whole path can be made readable at once.
  entry.path = platform::lossy_utf8(relative_path);
  entry.is_dir = stat.type == platform::EntryType::folder;
  entry.size = entry.is_dir ? 0 : stat.size;
  entry.modified_ms = stat.modified_ms < 0 ? 0 : static_cast<std::uint64_t>(stat.modified_ms);
  entry.kind = entry.is_dir ? EntryKind::directory : classify_entry_kind(entry.name);
  return entry;
}

FileEntry make_file_entry(const std::vector<std::string>& folder_parts, std::string_view name,
                          const platform::EntryStat& stat) {
  std::string path;
  for (const auto& part : folder_parts) {
    path += part;
    path += '/';
  }
  path += name;
  return make_file_entry_at(path, name, stat);
}

bool compare_file_entries(const FileEntry& a, const FileEntry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return lower(a.name) < lower(b.name);  // std::string compares bytes as unsigned char
}

void sort_file_entries(std::vector<FileEntry>& entries) {
  if (entries.size() < 2) return;
  // The same order as compare_file_entries, with each name lower-cased once and everything a
  // comparison needs kept in the key, so sorting never reaches back into the entries.
  struct Key {
    bool folder;
    std::string name;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.push_back(Key{entries[i].is_dir, lower(entries[i].name), i});
  std::stable_sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) {
    if (x.folder != y.folder) return x.folder;
    return x.name < y.name;
  });
  std::vector<FileEntry> sorted;
  sorted.reserve(entries.size());
  for (auto& key : keys) sorted.push_back(std::move(entries[key.index]));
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

}  // namespace varn::desktop::cmd
