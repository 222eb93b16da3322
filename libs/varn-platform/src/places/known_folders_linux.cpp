/*
 * Finds the user's settings, data and home folders from environment variables. The Windows
 * variable for a folder is asked first, then its XDG counterpart where there is one, and last a
 * path based on HOME. An empty optional means that none of them gave a usable value.
 */
#include "varn/platform/known_folders.hpp"

#include <cstdlib>

namespace varn::platform {
namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> absolute_variable(const EnvironmentLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> home_child(const EnvironmentLookup& env, std::string_view child) {
  // A relative HOME is ignored, since the result would depend on the current folder.
  auto home = absolute_variable(env, "HOME");
  if (!home) return std::nullopt;
  return *home / std::filesystem::path(child);
}

std::optional<std::string> getenv_lookup(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // Null means not set; a variable set to nothing comes back as an empty string, which the callers
  // sort out.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string_view known_folder_variable(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::roaming_app_data:
      return "APPDATA";
    case KnownFolder::local_app_data:
      return "LOCALAPPDATA";
    case KnownFolder::user_profile:
      return "USERPROFILE";
  }
  return "";
}

std::optional<std::filesystem::path> known_folder(KnownFolder folder, const EnvironmentLookup& env) {
  // Windows has no empty variables: an empty one counts as not set.
  if (auto value = env(known_folder_variable(folder)); value && !value->empty()) return std::filesystem::path(*value);
  switch (folder) {
    case KnownFolder::roaming_app_data:
      if (auto xdg = absolute_variable(env, "XDG_CONFIG_HOME")) return xdg;
      // With HOME=/home/u and no usable XDG_CONFIG_HOME this gives /home/u/.config.
      return home_child(env, ".config");
    case KnownFolder::local_app_data:
      if (auto xdg = absolute_variable(env, "XDG_DATA_HOME")) return xdg;
      return home_child(env, ".local/share");
    case KnownFolder::user_profile:
      return absolute_variable(env, "HOME");
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> known_folder(KnownFolder folder) { return known_folder(folder, getenv_lookup); }

}  // namespace varn::platform
