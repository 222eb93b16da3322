/*
 * Describes the Java found in a folder or behind a launcher. For a folder, the release file is
 * read first, and the launcher is run only when that file yields no usable version. Starting from
 * a launcher runs it at once, then prefers the home it reports over the path it was given. Both
 * routes read versions through the same parser, and a launcher that cannot be run or a version
 * that cannot be read gives an empty result. The finished record can then be turned into JSON.
 */
#include "varn/java/install.hpp"

#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "varn/log/log.hpp"
#include "varn/platform/java_folders.hpp"
#include "varn/platform/paths.hpp"
#include "varn/platform/run_program.hpp"
#include "varn/platform/unicode.hpp"

namespace varn::java {

namespace {

constexpr std::string_view log_target = "varn_java::install";

// The views point into the given text, which must outlive them. "a\r\nb" gives "a" and "b", an
// empty text gives one empty line, and a final newline adds an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    auto cut = text.find('\n');
    auto line = text.substr(0, cut);
    if (cut != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return lines;
}

// Removes every leading and trailing quote, paired or not, so a value with only one quote still
// comes out bare.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from wrapping however long the text is:
    // 4294967295 passes and 4294967296 is refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string content = bytes.str();
  // Refusing bytes that are not UTF-8 makes inspect_java_home ask the runtime instead of using a
  // damaged vendor or version text.
  if (!platform::is_valid_utf8(content)) return std::nullopt;
  return content;
}

struct ReleaseFacts {
  std::optional<JavaVersion> version;
  std::optional<std::string> vendor;
  std::optional<std::string> arch;
};

ReleaseFacts read_release_facts(std::string_view content) {
  ReleaseFacts facts;
  for (auto line : split_lines(content)) {
    // Only the first equals sign splits the line, so a value may contain more of them. When a key
    // is repeated the last line wins, and a later JAVA_VERSION that does not parse clears an
    // earlier good one.
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    auto key = platform::trim_white_space(line.substr(0, equals));
    auto value = strip_quotes(platform::trim_white_space(line.substr(equals + 1)));
    if (key == "JAVA_VERSION") {
      facts.version = parse_java_version(value);
    } else if (key == "IMPLEMENTOR") {
      facts.vendor = std::string(value);
    } else if (key == "OS_ARCH") {
      facts.arch = std::string(value);
    }
  }
  return facts;
}

// The folder holding bin/java for a launcher that names no home of its own.
std::filesystem::path home_of_launcher(const std::filesystem::path& java_exe) {
  auto folder = java_exe.parent_path();
  // "/opt/jdk/bin/java" gives "/opt/jdk", while "/opt/tools/java" gives "/opt/tools".
  if (folder.filename() == "bin") return folder.parent_path();
  return folder;
}

std::string path_text(const std::filesystem::path& path) { return platform::path_display(path); }

}  // namespace

std::string_view java_source_name(JavaSource source) {
  switch (source) {
    case JavaSource::java_home:
      return "java_home";
    case JavaSource::path:
      return "path";
    case JavaSource::registry:
      return "registry";
    case JavaSource::well_known_directory:
      return "well_known_directory";
    case JavaSource::minecraft_launcher:
      return "minecraft_launcher";
    case JavaSource::explicit_:
      return "explicit";
  }
  // Reached only by a value outside the enumerators; the switch names no default.
  return "explicit";
}

std::filesystem::path java_launcher(const std::filesystem::path& folder) {
  return folder / "bin" / platform::java_launcher_file;
}

std::filesystem::path java_compiler(const std::filesystem::path& folder) {
  return folder / "bin" / platform::java_compiler_file;
}

// Links are followed, so a linked launcher counts as a file. The error code overload makes a
// missing or unreadable path answer false instead of throwing.
bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::is_regular_file(status);
}

bool is_java_home(const std::filesystem::path& folder) { return is_file(java_launcher(folder)); }

// An unknown architecture counts as 64-bit. "amd64" and "aarch64" contain "64", "x86" does not.
bool is_64_bit(const JavaInstallation& installation) {
  return !installation.arch || installation.arch->find("64") != std::string::npos;
}

// Accepts both numbering schemes: "1.8.0_392" loses its "1." and yields major 8, "17.0.9" yields
// 17 and "21-ea" yields 21. The full text keeps the "1." prefix. White space is trimmed both
// outside and inside the quotes, and a text whose first piece is not a plain number, such as "1."
// alone, gives no version.
std::optional<JavaVersion> parse_java_version(std::string_view raw) {
  auto t = platform::trim_white_space(strip_quotes(platform::trim_white_space(raw)));
  if (t.empty()) return std::nullopt;
  auto rest = (t.size() > 1 && t.starts_with("1.")) ? t.substr(2) : t;
  auto piece = rest.substr(0, rest.find_first_of(".-+_"));
  auto major = parse_u32(piece);
  if (!major) return std::nullopt;
  return JavaVersion{*major, std::string(t)};
}

// The name must be followed by an equals sign, with white space allowed between, so asking for
// "java.version" passes over a "java.version.date = ..." line. The first match wins, and an empty
// value is returned as an empty string, not as absent.
std::optional<std::string> find_property_value(std::string_view content, std::string_view name) {
  for (auto raw : split_lines(content)) {
    auto line = platform::trim_white_space(raw);
    if (!line.starts_with(name)) continue;
    auto after = platform::trim_white_space_start(line.substr(name.size()));
    if (after.empty() || after.front() != '=') continue;
    return std::string(platform::trim_white_space(after.substr(1)));
  }
  return std::nullopt;
}

std::optional<JavaProperties> query_java_properties(const std::filesystem::path& java_exe,
                                                    std::chrono::milliseconds limit) {
  platform::ProgramResult run;
  try {
    // The settings option makes java print its properties, and -version makes it exit without a
    // program to start. The result is judged by the printed text alone; the exit code is not
    // consulted.
    run = platform::run_program(java_exe, {"-XshowSettings:properties", "-version"}, {.time_limit = limit});
  } catch (const platform::RunProgramError&) {
    return std::nullopt;
  }
  if (run.timed_out) {
    log::warn(log_target, "java did not answer in time; stopped it", {{"java_exe", java_exe}});
    return std::nullopt;
  }
  // Java prints the settings to standard error, so that stream goes first and wins over a line of
  // the same name on standard output.
  const std::string output = platform::lossy_utf8(run.standard_error) + platform::lossy_utf8(run.standard_output);
  auto version_text = find_property_value(output, "java.version");
  if (!version_text) return std::nullopt;
  auto version = parse_java_version(*version_text);
  if (!version) return std::nullopt;
  return JavaProperties{std::move(*version), find_property_value(output, "java.vendor"),
                        find_property_value(output, "os.arch"), find_property_value(output, "java.home")};
}

std::optional<JavaInstallation> inspect_java_home(const std::filesystem::path& home, JavaSource source,
                                                  std::chrono::milliseconds limit) {
  auto java_exe = java_launcher(home);
  if (!is_file(java_exe)) return std::nullopt;
  const bool is_jdk = is_file(java_compiler(home));

  // With a version in the release file no process is started. Without one, the vendor and
  // architecture of that file are dropped too, and all the facts come from the runtime.
  if (auto content = read_utf8_file(home / "release")) {
    auto facts = read_release_facts(*content);
    if (facts.version) {
      return JavaInstallation{
          home, java_exe, std::move(*facts.version), std::move(facts.vendor), std::move(facts.arch), is_jdk, source};
    }
  }

  log::debug(log_target, "no release file; asking the runtime", {{"home", path_text(home)}});
  auto properties = query_java_properties(java_exe, limit);
  if (!properties) return std::nullopt;
  return JavaInstallation{
      home,   java_exe, std::move(properties->version), std::move(properties->vendor), std::move(properties->arch),
      is_jdk, source};
}

std::optional<JavaInstallation> probe_java_exe(const std::filesystem::path& java_exe, JavaSource source,
                                               std::chrono::milliseconds limit) {
  auto properties = query_java_properties(java_exe, limit);
  if (!properties) return std::nullopt;
  // Only an absolute reported home is used: a relative one would point into the current folder.
  if (properties->home && !std::filesystem::path(*properties->home).is_absolute()) properties->home.reset();
  if (properties->home) {
    // The reported home may have a release file, and its facts are preferred. The record then
    // names the launcher inside that home, not the one passed in. Without a usable release file
    // this runs java a second time.
    if (auto installation = inspect_java_home(*properties->home, source, limit)) return installation;
  }
  // Used when no absolute home was reported or when that home could not be inspected. The
  // properties already read are enough for a record, which here keeps the launcher it was given.
  std::filesystem::path home = properties->home ? std::filesystem::path(*properties->home) : home_of_launcher(java_exe);
  // This must come before the record is built, because home is moved into it.
  const bool is_jdk = is_file(java_compiler(home));
  return JavaInstallation{std::move(home),
                          java_exe,
                          std::move(properties->version),
                          std::move(properties->vendor),
                          std::move(properties->arch),
                          is_jdk,
                          source};
}

json::Value installation_to_json(const JavaInstallation& installation) {
  json::Value version = json::Value::object();
  version["major"] = installation.version.major;
  version["full"] = platform::lossy_utf8(installation.version.full);
  // Absent facts become null, so the vendor and arch keys are present in every object.
  auto optional_text = [](const std::optional<std::string>& value) -> json::Value {
    if (!value) return nullptr;
    return platform::lossy_utf8(*value);
  };
  json::Value out = json::Value::object();
  out["home"] = path_text(installation.home);
  out["java_exe"] = path_text(installation.java_exe);
  out["version"] = std::move(version);
  out["vendor"] = optional_text(installation.vendor);
  out["arch"] = optional_text(installation.arch);
  out["is_jdk"] = installation.is_jdk;
  out["source"] = std::string(java_source_name(installation.source));
  return out;
}

}  // namespace varn::java
