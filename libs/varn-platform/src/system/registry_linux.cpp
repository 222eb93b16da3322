// The Linux stand-in for the registry keys VARN reads: built afresh from the system's files on
// every open, as a small in-memory tree.
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "varn/platform/registry.hpp"
#include "varn/platform/run_program.hpp"

namespace varn::platform {

namespace {

// fill_java_key puts one subkey per Java home below this path, each with a JavaHome value.
constexpr std::string_view java_key = "SOFTWARE\\JavaSoft\\JDK";
constexpr std::string_view version_key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// An empty file gives an empty string, while nullopt means the file could not be opened or a read
// failed. Callers rely on the difference to choose their fallback.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Blank lines inside the text are kept as empty strings, because parse_dpkg_record finds its
// section ends by them. A final newline adds no extra entry: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto cut = text.find('\n');
    auto line = text.substr(0, cut);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return lines;
}

// dpkg's alternatives record: mode, link, (slave name, slave link)* blank line, then per
// alternative: its path, its priority and one line per slave; a blank line ends it.
std::optional<std::vector<std::filesystem::path>> parse_dpkg_record(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 2) return std::nullopt;
  // Starts past the mode and link lines. For a record with one slave, i goes from 2 to 4, the
  // blank line there moves it to 5, and each alternative then takes three lines: path, priority,
  // slave.
  std::size_t i = 2;
  std::size_t slaves = 0;
  while (i < lines.size() && !lines[i].empty()) {
    i += 2;
    ++slaves;
  }
  // Without the blank line that closes the header the record is cut short, and nullopt sends the
  // caller on to the query program.
  if (i >= lines.size()) return std::nullopt;
  ++i;
  std::vector<std::filesystem::path> programs;
  while (i < lines.size() && !lines[i].empty()) {
    programs.emplace_back(lines[i]);
    // The jump passes over the priority and slave lines unread, so a blank slave line does not end
    // the list early.
    i += 2 + slaves;
  }
  return programs;
}

std::vector<std::filesystem::path> parse_query_output(std::string_view text) {
  constexpr std::string_view prefix = "Alternative: ";
  std::vector<std::filesystem::path> programs;
  for (const auto& line : split_lines(text)) {
    if (line.starts_with(prefix)) programs.emplace_back(line.substr(prefix.size()));
  }
  return programs;
}

// The record file is asked first, and the program is run when that file can't be read or parsed. A
// record that parses but lists no alternatives is still an answer: it gives an empty list and
// nothing is run. Failures on the way end in an empty list too, so callers can't tell them from a
// system without Java.
std::vector<std::filesystem::path> alternative_programs(const SystemRegistrySources& sources) {
  if (auto text = read_text_file(sources.java_alternatives_file)) {
    if (auto programs = parse_dpkg_record(*text)) return *programs;
  }
  if (sources.update_alternatives_program.empty()) return {};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(sources.update_alternatives_program, ec)) return {};
  try {
    auto run = run_program(sources.update_alternatives_program, {"--query", "java"});
    // Output from a run that timed out may stop midway, so it is dropped whole rather than parsed.
    if (run.timed_out) return {};
    return parse_query_output(run.standard_output);
  } catch (const RunProgramError&) {
    return {};
  }
}

// os-release values may be quoted and, inside double quotes, carry backslash escapes.
std::string os_release_value(std::string_view raw) {
  // The length check keeps a lone quote character from serving as both its own opening and closing
  // quote.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const bool escapes = raw.front() == '"';
    raw = raw.substr(1, raw.size() - 2);
    if (!escapes) return std::string(raw);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // The backslash is dropped and the character after it kept as it is, so \" becomes a plain
      // quote. A backslash at the very end has nothing to escape and stays.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
    return value;
  }
  return std::string(raw);
}

// The '=' must follow the name directly, so a longer key that merely begins with the name does not
// match. An empty value counts as absent, and the search goes on to later lines.
std::optional<std::string> os_release_field(std::string_view text, std::string_view name) {
  for (const auto& line : split_lines(text)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == '=') {
      auto value = os_release_value(std::string_view(line).substr(name.size() + 1));
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

class LinuxRegistry final : public RegistryReader {
 public:
  explicit LinuxRegistry(SystemRegistrySources sources) : sources_(std::move(sources)) {}

  std::unique_ptr<RegistryKey> open_local_machine(std::string_view path, RegistryView view) const override {
    // The tree is filled for the 64-bit view alone; another view gets the null pointer before a
    // file is read.
    if (view != RegistryView::bits64) return nullptr;
    MemoryRegistry tree;
    fill_java_key(tree);
    fill_version_key(tree);
    return tree.open_local_machine(path, view);
  }

 private:
  void fill_java_key(MemoryRegistry& tree) const {
    auto homes = java_alternative_homes(sources_);
    if (homes.empty()) return;
    std::vector<std::string> used;
    for (const auto& home : homes) {
      std::string name = home.filename().string();
      std::string unique = name;
      // Homes in different folders can share a last name, and a shared subkey would let one
      // JavaHome replace another. /usr/lib/jvm/17 and /opt/17 become "17" and "17 (2)".
      for (int n = 2; std::find(used.begin(), used.end(), unique) != used.end(); ++n) {
        unique = name + " (" + std::to_string(n) + ")";
      }
      used.push_back(unique);
      tree.set_value(std::string(java_key) + "\\" + unique, "JavaHome", home.string());
    }
  }

  void fill_version_key(MemoryRegistry& tree) const {
    utsname names{};
    const bool have_uname = ::uname(&names) == 0;
    std::optional<std::string> product;
    if (auto text = read_text_file(sources_.os_release_file)) {
      product = os_release_field(*text, "PRETTY_NAME");
      if (!product) product = os_release_field(*text, "NAME");
    }
    if (!product && have_uname) product = names.sysname;
    // The key is added even when neither value below is known, so its presence does not depend on
    // os-release or uname.
    tree.add_key(version_key);
    if (product) tree.set_value(version_key, "ProductName", *product);
    if (have_uname) tree.set_value(version_key, "CurrentBuild", std::string(names.release));
  }

  SystemRegistrySources sources_;
};

}  // namespace

// Keeps the order in which the alternatives were listed; a home listed twice stays at its first
// place. /usr/lib/jvm/a/bin/java gives /usr/lib/jvm/a, and a program not laid out that way is
// skipped.
std::vector<std::filesystem::path> java_alternative_homes(const SystemRegistrySources& sources) {
  std::vector<std::filesystem::path> homes;
  for (const auto& program : alternative_programs(sources)) {
    // The alternative names <home>/bin/java.
    auto bin = program.parent_path();
    if (program.filename() != "java" || bin.filename() != "bin") continue;
    auto home = bin.parent_path();
    // A relative "bin/java" has nothing above bin, which leaves the home empty.
    if (home.empty() || std::find(homes.begin(), homes.end(), home) != homes.end()) continue;
    homes.push_back(std::move(home));
  }
  return homes;
}

std::unique_ptr<RegistryReader> system_registry(SystemRegistrySources sources) {
  return std::make_unique<LinuxRegistry>(std::move(sources));
}

}  // namespace varn::platform
