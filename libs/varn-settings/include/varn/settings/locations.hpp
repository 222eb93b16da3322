// Where the application keeps its own files, and the path comparison rules.
// Everything is computed afresh from the environment on every call; nothing is created.
#pragma once

#include "varn/platform/known_folders.hpp"
#include "varn/platform/paths.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace varn::settings {

// APPDATA/VARN/settings.json
std::optional<std::filesystem::path> resolve_settings_path();
std::optional<std::filesystem::path> resolve_settings_path(const platform::EnvironmentLookup& env);
// APPDATA/Hollowfern/settings.json: the settings file of the product's previous name.
std::optional<std::filesystem::path> resolve_legacy_settings_path();
std::optional<std::filesystem::path> resolve_legacy_settings_path(const platform::EnvironmentLookup& env);
// USERPROFILE/VARN Servers
std::optional<std::filesystem::path> resolve_default_servers_dir();
std::optional<std::filesystem::path> resolve_default_servers_dir(const platform::EnvironmentLookup& env);
// LOCALAPPDATA/VARN, else APPDATA/VARN. Its "runtimes" and "logs" folders belong to their users.
std::optional<std::filesystem::path> resolve_data_dir();
std::optional<std::filesystem::path> resolve_data_dir(const platform::EnvironmentLookup& env);

// The comparison form of a path: the canonical form of its nearest existing ancestor
// plus the rest as written, forward slashes, no extended-length prefix, no trailing
// slash; lower-cased only where file names ignore case.
std::string normalize_path_for_compare(const std::filesystem::path& path,
                                       platform::PathCase path_case = platform::native_path_case);

// True when `candidate` is `base` or lies anywhere below it (comparison forms).
bool is_same_or_inside(const std::filesystem::path& base, const std::filesystem::path& candidate,
                       platform::PathCase path_case = platform::native_path_case);

// True when `folder` is, or is inside, the folder of the running executable; false when
// that folder cannot be determined.
bool is_inside_install_dir(const std::filesystem::path& folder);
bool is_inside_install_dir(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& install_dir,
                           platform::PathCase path_case = platform::native_path_case);

}  // namespace varn::settings
