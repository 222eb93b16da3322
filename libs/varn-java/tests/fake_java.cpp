/*
 * Builds fake Java homes on disk for tests. The launcher is a shell script that logs its call,
 * prints a property listing to standard error and exits with a chosen code; a release file and a
 * compiler are optional. The two makers differ in where the version is found: in the release file,
 * or only by running the launcher. The log written by the script is what invocations later reads
 * back.
 */
#include "fake_java.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace varn::java::testing {

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

FakeJava FakeJava::with_release(const std::string& version, std::optional<std::string> arch) {
  FakeJava fake;
  fake.release = "IMPLEMENTOR=\"Test Vendor\"\nJAVA_VERSION=\"" + version + "\"\n";
  if (arch) *fake.release += "OS_ARCH=\"" + *arch + "\"\n";
  return fake;
}

FakeJava FakeJava::reporting(const std::string& version, std::optional<std::string> home) {
  FakeJava fake;
  fake.properties = {{"java.vendor", "Reporting Vendor"}, {"java.version", version}, {"os.arch", "amd64"}};
  if (home) fake.properties.emplace_back("java.home", *home);
  return fake;
}

namespace {

std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted shell string cannot contain a single quote, so the string is closed, an
      // escaped quote added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void make_executable(const fs::path& path) { ::chmod(path.c_str(), 0755); }

}  // namespace

fs::path make_java_home(const fs::path& home, const FakeJava& fake) {
  fs::create_directories(home / "bin");
  if (fake.release) write_file(home / "release", *fake.release);

  std::string script = "#!/bin/sh\n";
  // Logging comes first, so a run that is stopped while hanging is still counted. The entry also
  // records what standard input is connected to.
  script += "echo \"stdin=$(readlink /proc/$$/fd/0) args=$*\" >> " +
            single_quoted((home / "invocations.log").string()) + "\n";
  // The quoted delimiter keeps the shell from expanding dollar signs or backquotes in the property
  // values.
  script += "cat >&2 <<'VARN_FAKE_END'\nProperty settings:\n";
  for (const auto& [name, value] : fake.properties) script += "    " + name + " = " + value + "\n";
  script += "\nVARN_FAKE_END\n";
  if (!fake.standard_output.empty()) script += "printf '%s' " + single_quoted(fake.standard_output) + "\n";
  // The listing is already printed at this point, so a caller can have the full answer and still
  // have to wait for the exit.
  if (fake.hang) script += "sleep 60\n";
  script += "exit " + std::to_string(fake.exit_code) + "\n";
  write_file(home / "bin" / "java", script);
  make_executable(home / "bin" / "java");
  if (fake.jdk) {
    write_file(home / "bin" / "javac", "#!/bin/sh\nexit 0\n");
    make_executable(home / "bin" / "javac");
  }
  return home;
}

// A launcher that never ran has no log; the stream then fails to open and the result is empty.
std::vector<std::string> invocations(const fs::path& home) {
  std::vector<std::string> lines;
  std::ifstream in(home / "invocations.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace varn::java::testing
