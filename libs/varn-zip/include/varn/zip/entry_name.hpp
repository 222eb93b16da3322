// The one rule for archive entry names, shared by everything that unpacks (runtime packages,
// backups) and everything that writes archives.
//
// A name is split as Windows splits a path, on every platform: "/" and "\" both separate.
// It is unsafe, and refuses the whole archive, when it
//   - is empty, holds a NUL, or begins with a separator (a root, "\\server\share", "\\?\...");
//   - holds a ":" anywhere (a drive "C:\", a drive-relative "C:x", an alternate stream "a:s");
//   - has a ".." component;
//   - has a component that Windows would read as a device (CON, PRN, AUX, NUL, COM0-9,
//     LPT0-9, COM/LPT with a superscript digit, CONIN$, CONOUT$; also with an extension
//     or trailing spaces, any letter case);
//   - has a component ending in a dot or a space (Windows drops them, so two names would
//     land on one file).
// "." and empty components ("a//b") are dropped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::zip {

// The name's components, or nothing when it is unsafe.
std::optional<std::vector<std::string>> split_entry_name(std::string_view name);

// Whether the name ends in a separator (a folder entry).
bool is_folder_entry_name(std::string_view name);

// The entry's place under `destination`, or nothing when the name is unsafe.
std::optional<std::filesystem::path> entry_place(const std::filesystem::path& destination, std::string_view name);

// Whether a writer may store the name as it is: safe, "/" between components, no "." or
// empty component, no separator at the end (no folder entries).
bool is_plain_entry_name(std::string_view name);

}  // namespace varn::zip
