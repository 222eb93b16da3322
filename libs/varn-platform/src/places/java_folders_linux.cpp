/*
 * Gathers the folders where Java installations are usually found, without checking that they
 * exist. Variables are read through an EnvironmentLookup, so a caller can supply its own instead
 * of process_environment.
 */
#include "varn/platform/java_folders.hpp"

#include <cstdlib>

namespace varn::platform {

EnvironmentLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::vector<std::filesystem::path> split_search_path(std::string_view value) {
  std::vector<std::filesystem::path> entries;
  for (;;) {
    auto cut = value.find(':');
    auto entry = value.substr(0, cut);
    // Empty and relative entries are dropped: "/a::b:/c" yields "/a" and "/c".
    if (!entry.empty() && entry.front() == '/') entries.emplace_back(entry);
    // The last entry has no colon after it, so the loop ends only once it is handled.
    if (cut == std::string_view::npos) break;
    value.remove_prefix(cut + 1);
  }
  return entries;
}

JavaFolders java_folders(const EnvironmentLookup& environment) {
  JavaFolders folders;
  folders.vendor = {"/usr/lib/jvm", "/usr/java", "/opt/java"};
  auto profile = known_folder(KnownFolder::user_profile, environment);
  // Without a home folder only the system-wide places remain.
  if (profile && !profile->empty()) {
    const auto& home = *profile;
    folders.vendor.push_back(home / ".jdks");
    folders.vendor.push_back(home / ".sdkman" / "candidates" / "java");
    folders.launcher.push_back(home / ".minecraft" / "runtime");
  }
  return folders;
}

}  // namespace varn::platform
