// Where Java runtimes live on this system, and how its launcher and search path are named.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "varn/platform/known_folders.hpp"

namespace varn::platform {

// File names of the Java launcher and compiler inside a runtime's bin folder.
inline constexpr std::string_view java_launcher_file = "java";
inline constexpr std::string_view java_compiler_file = "javac";

// The environment of this process.
EnvironmentLookup process_environment();

// The entries of a PATH value, in order. Entries are separated by ":"; empty and relative
// entries are left out, so nothing is ever run from the current folder.
std::vector<std::filesystem::path> split_search_path(std::string_view value);

struct JavaFolders {
  // Folders that vendors and package managers install runtimes into (searched 3 levels deep).
  std::vector<std::filesystem::path> vendor;
  // Folders where the Minecraft launcher keeps its own runtimes (searched 4 levels deep).
  std::vector<std::filesystem::path> launcher;
};

// /usr/lib/jvm, /usr/java, /opt/java, then in the user's profile folder (KnownFolder::user_profile)
// .jdks and .sdkman/candidates/java; the launcher's runtimes in <profile>/.minecraft/runtime.
// Folders are listed whether they exist or not.
JavaFolders java_folders(const EnvironmentLookup& environment);

}  // namespace varn::platform
