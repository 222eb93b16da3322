// Fake Java homes for tests: a `release` file and a bin/java script that records each
// invocation and prints the given properties on standard error, as a real runtime does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn/test_support/temp_folder.hpp"

namespace varn::java::testing {

using TempDir = varn::test_support::TempFolder;

struct FakeJava {
  std::optional<std::string> release;                           // the release file's text; none: no file
  std::vector<std::pair<std::string, std::string>> properties;  // printed as "    name = value"
  bool jdk = true;                                              // also bin/javac
  int exit_code = 0;
  bool hang = false;            // sleeps after printing
  std::string standard_output;  // printed on standard output

  // A release file naming just this version (quoted, as distributions write it).
  static FakeJava with_release(const std::string& version, std::optional<std::string> arch = std::nullopt);
  // No release file; the runtime reports these.
  static FakeJava reporting(const std::string& version, std::optional<std::string> home = std::nullopt);
};

// Creates the home (and its parents) and returns it.
std::filesystem::path make_java_home(const std::filesystem::path& home, const FakeJava& fake);

// One line per run of <home>/bin/java: "stdin=<target of fd 0> args=<arguments>".
std::vector<std::string> invocations(const std::filesystem::path& home);

void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace varn::java::testing
