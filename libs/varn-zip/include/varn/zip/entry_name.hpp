// Archive entry names, shared by everything that unpacks (runtime packages, backups) and
// everything that writes archives. A name is a relative path whose components follow the
// platform's one file-name rule (varn/platform/file_name.hpp): on Linux "/" alone separates
// and "aux.txt", "a:b" or "a\b" are names like any other; on Windows "\" separates too and
// the Windows names are refused. Everywhere an empty name, a NUL, a leading "/" or "\", a
// drive ("C:/", "C:\") and a ".." component refuse the whole archive. "." and empty
// components ("a//b") are dropped.
#pragma once

#include "varn/platform/file_name.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::zip {

// The name's components, or nothing when it is unsafe.
std::optional<std::vector<std::string>> split_entry_name(std::string_view name,
                                                         platform::NameRule rule = platform::kHostNameRule);

// Whether the name ends in a separator (a folder entry).
bool is_folder_entry_name(std::string_view name, platform::NameRule rule = platform::kHostNameRule);

// The entry's place under `destination`, or nothing when the name is unsafe.
std::optional<std::filesystem::path> entry_place(const std::filesystem::path& destination, std::string_view name,
                                                 platform::NameRule rule = platform::kHostNameRule);

// Whether a writer may store the name as it is: safe, "/" between components, no "." or
// empty component, no separator at the end (no folder entries).
bool is_plain_entry_name(std::string_view name, platform::NameRule rule = platform::kHostNameRule);

}  // namespace varn::zip
