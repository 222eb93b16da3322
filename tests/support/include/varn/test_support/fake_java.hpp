// Programs that pose as `java`: a Java home with a `release` file and a bin/java script that
// records each run and prints the given properties on standard error, as a real runtime does.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn/test_support/files.hpp"

namespace varn::test_support {

// Makes `path` an executable file holding `script`, creating the folders above it.
inline std::filesystem::path write_program(const std::filesystem::path& path, std::string_view script) {
  spit(path, script);
  ::chmod(path.c_str(), 0755);
  return path;
}

// `text` quoted for the shell.
inline std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct FakeJava {
  std::optional<std::string> release;                           // the release file's text; none: no file
  std::vector<std::pair<std::string, std::string>> properties;  // printed as "    name = value"
  bool jdk = true;                                              // also bin/javac
  int exit_code = 0;
  bool hang = false;            // sleeps after printing
  std::string standard_output;  // printed on standard output

  // A release file naming just this version (quoted, as distributions write it).
  static FakeJava with_release(const std::string& version, std::optional<std::string> arch = std::nullopt) {
    FakeJava fake;
    fake.release = "IMPLEMENTOR=\"Test Vendor\"\nJAVA_VERSION=\"" + version + "\"\n";
    if (arch) *fake.release += "OS_ARCH=\"" + *arch + "\"\n";
    return fake;
  }
  // No release file; the runtime reports these.
  static FakeJava reporting(const std::string& version, std::optional<std::string> home = std::nullopt) {
    FakeJava fake;
    fake.properties = {{"java.vendor", "Reporting Vendor"}, {"java.version", version}, {"os.arch", "amd64"}};
    if (home) fake.properties.emplace_back("java.home", *home);
    return fake;
  }
};

// The bin/java script of `fake`; with `record_to`, each run appends
// "stdin=<target of fd 0> args=<arguments>" to that file.
inline std::string fake_java_script(const FakeJava& fake, const std::optional<std::filesystem::path>& record_to) {
  std::string script = "#!/bin/sh\n";
  if (record_to) {
    script += "echo \"stdin=$(readlink /proc/$$/fd/0) args=$*\" >> " + single_quoted(record_to->string()) + "\n";
  }
  script += "cat >&2 <<'VARN_FAKE_END'\nProperty settings:\n";
  for (const auto& [name, value] : fake.properties) script += "    " + name + " = " + value + "\n";
  script += "\nVARN_FAKE_END\n";
  if (!fake.standard_output.empty()) script += "printf '%s' " + single_quoted(fake.standard_output) + "\n";
  if (fake.hang) script += "sleep 60\n";
  script += "exit " + std::to_string(fake.exit_code) + "\n";
  return script;
}

// Creates the home (and its parents), its runs recorded in <home>/invocations.log; returns it.
inline std::filesystem::path make_java_home(const std::filesystem::path& home, const FakeJava& fake) {
  std::filesystem::create_directories(home / "bin");
  if (fake.release) spit(home / "release", *fake.release);
  write_program(home / "bin" / "java", fake_java_script(fake, home / "invocations.log"));
  if (fake.jdk) write_program(home / "bin" / "javac", "#!/bin/sh\nexit 0\n");
  return home;
}

// One line per run of <home>/bin/java: "stdin=<target of fd 0> args=<arguments>".
inline std::vector<std::string> invocations(const std::filesystem::path& home) {
  std::vector<std::string> lines;
  std::ifstream in(home / "invocations.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace varn::test_support
