// One entry of a folder listing or a search result, its kind by the name's extension, the
// listing order and the JSON form the page reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "varn/json/text.hpp"
#include "varn/platform/sandbox.hpp"

namespace varn::desktop::cmd {

enum class EntryKind { directory, text, image, archive, jar, binary };

std::string_view entry_kind_name(EntryKind kind);

// By the text after the name's last "." (lower-cased); never directory.
EntryKind classify_entry_kind(std::string_view name);

struct FileEntry {
  std::string name;  // the entry's own name, ill-formed UTF-8 as U+FFFD
  std::string path;  // relative to the server folder, "/" between names
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  bool is_dir = false;
  EntryKind kind = EntryKind::binary;
};

// The entry for an item named `name` with record `stat` whose relative path (names joined
// with "/") is `relative_path`.
FileEntry make_file_entry_at(std::string_view relative_path, std::string_view name, const platform::EntryStat& stat);
// The entries of a folder's items for the folder at `folder_parts`, in the order of
// sort_file_entries.
std::vector<FileEntry> make_sorted_folder_entries(const std::vector<std::string>& folder_parts,
                                                  std::vector<platform::FolderItem> items);

// Names relative to the server folder as the page sees them: "/" between them, each shown
// as UTF-8 (ill-formed parts as U+FFFD).
std::string relative_display_path(const std::vector<std::string>& parts);

// The full Unicode lower-case form (not tailored to a language), as names are compared.
std::string lower_case_name(std::string_view name);

// Folders first; then by the full Unicode lower-case form of the names, byte by byte.
bool compare_file_entries(const FileEntry& a, const FileEntry& b);
// Stable: entries equal by that order keep the listing's order.
void sort_file_entries(std::vector<FileEntry>& entries);

json::Value serialize_file_entry(const FileEntry& entry);
json::Value serialize_file_entries(const std::vector<FileEntry>& entries);
// The text of serialize_file_entries, written without building the values: a listing of
// 200,000 entries would otherwise be 1.4 million values made only to be written once.
std::string file_entries_json(const std::vector<FileEntry>& entries);

}  // namespace varn::desktop::cmd
