// Looking into a folder we do not control without being led elsewhere: a subfolder is
// opened only when it is a real folder (a link at its name is refused, not followed), and
// the entries of a folder are listed with their own records (links reported as links).
#pragma once

#include "varn/platform/folder.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varn::platform {

enum class ListedKind { regular_file, folder, link, other };

struct ListedEntry {
  std::string name;  // as the file system stores it (bytes, maybe not UTF-8)
  ListedKind kind = ListedKind::other;
  std::int64_t modified_ns = 0;  // last write, since the Unix epoch
  std::uint64_t size = 0;        // a regular file's size in bytes; 0 for the others
};

// The folder `name` (one plain component) inside `parent`. A link at that name is refused
// with kind not_regular_file, "a link, which is not followed here"; a file with the system's
// "Not a directory".
Result<Folder, IoError> open_subfolder(const Folder& parent, const std::filesystem::path& name);

// Every entry but "." and "..", in the order the system lists them; an entry whose record
// cannot be read (it vanished meanwhile) is left out.
Result<std::vector<ListedEntry>, IoError> list_folder(const Folder& folder);

}  // namespace varn::platform
