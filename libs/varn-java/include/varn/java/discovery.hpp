// Finding the Java runtimes installed on this computer.
//
// Five kinds of places, in order: JAVA_HOME, the first java on the search path, the registry
// (on Linux: the system's Java alternatives), the vendors' installation folders and the
// Minecraft launcher's runtime folders. A runtime reached by several routes is listed once, with
// the first route. Nothing is kept between calls and nothing fails: the result may be empty.
#pragma once

#include <chrono>
#include <compare>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "varn/java/install.hpp"
#include "varn/platform/java_folders.hpp"
#include "varn/platform/registry.hpp"

namespace varn::java {

// Everything discovery reads from the outside, so tests can give their own.
struct DiscoveryEnvironment {
  platform::EnvironmentLookup environment;                   // JAVA_HOME, PATH
  std::shared_ptr<const platform::RegistryReader> registry;  // null: no registry
  std::vector<std::filesystem::path> vendor_folders;         // searched 3 levels deep
  std::vector<std::filesystem::path> launcher_folders;       // searched 4 levels deep
  std::chrono::milliseconds probe_limit = probe_time_limit;
};

// This process's environment, the system registry and the platform's Java folders.
DiscoveryEnvironment system_discovery_environment();

inline constexpr std::size_t registry_depth = 3;
inline constexpr std::size_t vendor_folder_depth = 3;
inline constexpr std::size_t launcher_folder_depth = 4;

// The registry keys read, in order, in the 64-bit and then the 32-bit view.
extern const std::vector<std::string_view> java_registry_keys;

std::vector<JavaInstallation> discover_installations();
std::vector<JavaInstallation> discover_installations(const DiscoveryEnvironment& environment);

// The seen set holds canonical homes (the home as given when it cannot be resolved).
using SeenHomes = std::set<std::filesystem::path>;
std::filesystem::path home_key(const std::filesystem::path& home);

void add_candidate(std::vector<JavaInstallation>& list, SeenHomes& seen, const std::filesystem::path& home,
                   JavaSource source, std::chrono::milliseconds limit = probe_time_limit);

// Appends the "JavaHome", "Path" and "InstallationPath" values of `key` and, depth first, of
// `depth` levels of subkeys below it.
void read_registry_homes(const platform::RegistryKey& key, std::size_t depth,
                         std::vector<std::filesystem::path>& homes);

std::vector<std::filesystem::path> scan_for_java_homes(const std::filesystem::path& root, std::size_t depth);

// Newest first: by version numbers (17.0.10 before 17.0.9, 21.0.1 before 21, a release before
// its early-access builds), then 64-bit first, development kits first, then home ascending.
// `less` means `a` is listed before `b`.
std::weak_ordering compare_installations(const JavaInstallation& a, const JavaInstallation& b);

// Version texts by their numbers; `greater` means `a` is the newer.
std::strong_ordering compare_java_versions(std::string_view a, std::string_view b);

}  // namespace varn::java
