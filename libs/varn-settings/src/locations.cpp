/*
 * Works out where the settings file, the previous settings file, the default servers folder and
 * the data folder lie, and compares paths by text. Each folder function asks
 * platform::known_folder through an environment lookup; the overloads without arguments pass the
 * process environment. The comparison half turns both paths into normalized text, and the install
 * folder check rests on that.
 */
#include "varn/settings/locations.hpp"

#include "varn/platform/unicode.hpp"

#include <cstdlib>
#include <vector>

namespace varn::settings {
namespace {

namespace fs = std::filesystem;
using platform::KnownFolder;

// The name is copied into a std::string because getenv needs a terminating null, which a
// string_view does not promise. A variable that is set but empty gives an empty string, not
// nullopt.
std::optional<std::string> process_lookup(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A path component that has a name (not ".", ".." or empty).
bool has_name(const fs::path& component) {
  const auto& s = component.native();
  return !s.empty() && s != "." && s != "..";
}

}  // namespace

std::optional<fs::path> resolve_settings_path(const platform::EnvironmentLookup& env) {
  auto roaming = platform::known_folder(KnownFolder::roaming_app_data, env);
  if (!roaming) return std::nullopt;
  return *roaming / "VARN" / "settings.json";
}

std::optional<fs::path> resolve_legacy_settings_path(const platform::EnvironmentLookup& env) {
  auto roaming = platform::known_folder(KnownFolder::roaming_app_data, env);
  if (!roaming) return std::nullopt;
  return *roaming / "Hollowfern" / "settings.json";
}

std::optional<fs::path> resolve_default_servers_dir(const platform::EnvironmentLookup& env) {
  auto profile = platform::known_folder(KnownFolder::user_profile, env);
  if (!profile) return std::nullopt;
  return *profile / "VARN Servers";
}

// Prefers the local folder and falls back to the roaming one, where the data then shares the VARN
// folder with settings.json.
std::optional<fs::path> resolve_data_dir(const platform::EnvironmentLookup& env) {
  if (auto local = platform::known_folder(KnownFolder::local_app_data, env)) return *local / "VARN";
  if (auto roaming = platform::known_folder(KnownFolder::roaming_app_data, env)) return *roaming / "VARN";
  return std::nullopt;
}

std::optional<fs::path> resolve_settings_path() { return resolve_settings_path(process_lookup); }
std::optional<fs::path> resolve_legacy_settings_path() { return resolve_legacy_settings_path(process_lookup); }
std::optional<fs::path> resolve_default_servers_dir() { return resolve_default_servers_dir(process_lookup); }
std::optional<fs::path> resolve_data_dir() { return resolve_data_dir(process_lookup); }

// Handles paths that do not exist yet by climbing to the nearest ancestor that resolves and
// putting the unresolved names back. If only /srv/games resolves, /srv/games/new/world collects
// "world", then "new", and the reverse loop appends them as new/world.
std::string normalize_path_for_compare(const fs::path& path, platform::PathCase path_case) {
  fs::path current = path;
  std::vector<fs::path> pending;  // nearest the leaf first
  fs::path base;
  for (;;) {
    if (auto canonical = platform::canonical_path(current)) {
      base = *canonical;
      break;
    }
    fs::path parent = current.parent_path();
    // Nothing up to the top resolved, so the path is used as given. It already holds the collected
    // names, which must be dropped or they would be appended twice.
    if (!current.has_parent_path() || parent == current) {
      base = path;
      pending.clear();
      break;
    }
    if (fs::path name = current.filename(); has_name(name)) pending.push_back(name);
    current = parent;
  }
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) base /= *it;

  std::string text = platform::path_display(base);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.starts_with("//?/")) text.erase(0, 4);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (path_case == platform::PathCase::insensitive) text = platform::to_lower(text);
  return text;
}

bool is_same_or_inside(const fs::path& base, const fs::path& candidate, platform::PathCase path_case) {
  std::string b = normalize_path_for_compare(base, path_case);
  std::string c = normalize_path_for_compare(candidate, path_case);
  if (c == b) return true;
  // The separator test keeps siblings apart: /opt/varn-data starts with /opt/varn but has '-' at
  // index 9. A base of "/" normalizes to empty text, so index 0 is tested and absolute paths count
  // as inside.
  return c.size() > b.size() && c.starts_with(b) && c[b.size()] == '/';
}

bool is_inside_install_dir(const fs::path& folder, const std::optional<fs::path>& install_dir,
                           platform::PathCase path_case) {
  if (!install_dir) return false;
  return is_same_or_inside(*install_dir, folder, path_case);
}

bool is_inside_install_dir(const fs::path& folder) { return is_inside_install_dir(folder, platform::executable_dir()); }

}  // namespace varn::settings
