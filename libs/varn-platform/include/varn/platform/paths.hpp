// Paths as the system resolves and names them.
#pragma once

#include <climits>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace varn::platform {

// Whether this system's file names differ by letter case. Windows folds case; Linux
// does not, so two folders whose names differ only in case are different folders.
enum class PathCase { sensitive, insensitive };
inline constexpr PathCase native_path_case = PathCase::sensitive;

// The longest path, in bytes of its text, that the system takes in one call (PATH_MAX counts
// the terminating zero).
inline constexpr std::size_t kLongestPathBytes = PATH_MAX - 1;

// The absolute path with every link followed, or nothing when it does not resolve
// (it does not exist, or a part of it cannot be reached).
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The running executable, and the folder that holds it; nothing when unknown.
std::optional<std::filesystem::path> executable_path();
std::optional<std::filesystem::path> executable_dir();

// The path as UTF-8 text, ill-formed parts shown as U+FFFD (for display and comparison).
std::string path_display(const std::filesystem::path& path);
// The path as UTF-8 text, or nothing when it is not valid UTF-8 (for storing).
std::optional<std::string> path_utf8(const std::filesystem::path& path);

}  // namespace varn::platform
