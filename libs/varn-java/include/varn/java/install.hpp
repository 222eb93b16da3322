// One place on disk: is there a usable Java runtime, and which one is it?
//
// The facts come from the runtime's `release` file; only when that gives no version is the
// runtime itself run with "-XshowSettings:properties -version" (with a time limit). Nothing here
// reports an error: every failure is an absent result. Everything may block on the file system
// or on a short-lived child process, so callers run it on the blocking pool.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varn/json/text.hpp"

namespace varn::java {

struct JavaVersion {
  std::uint32_t major = 0;  // the feature release: 8 for 1.8.0_392, 17 for 17.0.9
  std::string full;         // the whole version text, trimmed and unquoted

  bool operator==(const JavaVersion&) const = default;
};

enum class JavaSource {
  java_home,
  path,
  registry,
  well_known_directory,
  minecraft_launcher,
  explicit_,  // written "explicit": a folder the program probes by itself (managed runtimes)
};

std::string_view java_source_name(JavaSource source);

struct JavaInstallation {
  std::filesystem::path home;      // the folder holding bin/java, as given or reported
  std::filesystem::path java_exe;  // the launcher
  JavaVersion version;
  std::optional<std::string> vendor;
  std::optional<std::string> arch;
  bool is_jdk = false;
  JavaSource source = JavaSource::explicit_;

  bool operator==(const JavaInstallation&) const = default;
};

// What a runtime reports about itself.
struct JavaProperties {
  JavaVersion version;
  std::optional<std::string> vendor;  // "java.vendor"
  std::optional<std::string> arch;    // "os.arch"
  std::optional<std::string> home;    // "java.home"
};

// How long one runtime may take to answer before it is killed and counts as not answering.
inline constexpr std::chrono::milliseconds probe_time_limit{10'000};

// <folder>/bin/java and <folder>/bin/javac.
std::filesystem::path java_launcher(const std::filesystem::path& folder);
std::filesystem::path java_compiler(const std::filesystem::path& folder);

// Metadata readable (links followed) and a regular file.
bool is_file(const std::filesystem::path& path);

std::optional<JavaVersion> parse_java_version(std::string_view text);

// The value of the first line "name = value" (the name matched exactly and whole).
std::optional<std::string> find_property_value(std::string_view text, std::string_view name);

std::optional<JavaProperties> query_java_properties(const std::filesystem::path& java_exe,
                                                    std::chrono::milliseconds limit = probe_time_limit);

std::optional<JavaInstallation> inspect_java_home(const std::filesystem::path& home, JavaSource source,
                                                  std::chrono::milliseconds limit = probe_time_limit);

// For a launcher found outside any known home (the search path).
std::optional<JavaInstallation> probe_java_exe(const std::filesystem::path& java_exe, JavaSource source,
                                               std::chrono::milliseconds limit = probe_time_limit);

// True when the architecture is absent or contains "64".
bool is_64_bit(const JavaInstallation& installation);

// Whether <folder>/bin/java is a file.
bool is_java_home(const std::filesystem::path& folder);

// {"home", "java_exe", "version": {"major", "full"}, "vendor", "arch", "is_jdk", "source"}.
// Paths are written as their text, with bytes that are not UTF-8 shown as U+FFFD.
json::Value installation_to_json(const JavaInstallation& installation);

}  // namespace varn::java
