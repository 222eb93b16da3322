// The user's folders the application keeps its files in. On Windows these are the
// APPDATA, LOCALAPPDATA and USERPROFILE variables; here the variable when it is set,
// else the usual Linux place: $XDG_CONFIG_HOME or $HOME/.config, $XDG_DATA_HOME or
// $HOME/.local/share, $HOME. Nothing is cached and nothing is created.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varn::platform {

// Reads one variable of an environment; absent when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

enum class KnownFolder {
  roaming_app_data,  // APPDATA
  local_app_data,    // LOCALAPPDATA
  user_profile,      // USERPROFILE
};

// The Windows variable a folder is named by ("APPDATA", ...).
std::string_view known_folder_variable(KnownFolder folder);

// The folder, or nothing when neither the variable nor its fallback is available.
// An empty variable counts as not set.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);
std::optional<std::filesystem::path> known_folder(KnownFolder folder, const EnvironmentLookup& environment);

}  // namespace varn::platform
