/*
 * Collects Java homes from the environment, the registry and known folders, inspects them and
 * returns the usable ones sorted newest first. The routes run in a fixed order and share one set
 * of seen homes, so the first route to reach a home decides its recorded source. Most routes go
 * through add_candidate; the search path asks the runtime first and then checks the set itself.
 * Versions are compared on their text, split into parts, so long numbers cannot overflow.
 */
#include "varn/java/discovery.hpp"

#include <algorithm>
#include <utility>

#include "varn/platform/paths.hpp"
#include "varn/platform/unicode.hpp"

namespace varn::java {

namespace fs = std::filesystem;

const std::vector<std::string_view> java_registry_keys = {
    "SOFTWARE\\JavaSoft\\JDK",
    "SOFTWARE\\JavaSoft\\JRE",
    "SOFTWARE\\JavaSoft\\Java Development Kit",
    "SOFTWARE\\JavaSoft\\Java Runtime Environment",
    "SOFTWARE\\Eclipse Adoptium\\JDK",
    "SOFTWARE\\Eclipse Adoptium\\JRE",
    "SOFTWARE\\Eclipse Foundation\\JDK",
    "SOFTWARE\\Microsoft\\JDK",
    "SOFTWARE\\Azul Systems\\Zulu",
    "SOFTWARE\\Amazon Corretto",
    "SOFTWARE\\BellSoft\\Liberica",
    "SOFTWARE\\Semeru\\JDK",
};

namespace {

// Uses the overload that does not throw: a path that is missing or cannot be read counts as no
// folder.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A version text split for comparison: the dotted numbers (the legacy "_" update counts as a
// dot), an optional pre-release tag after "-", and an optional build number after "+".
struct VersionParts {
  // The views point into the text that was split, so that text must outlive the parts.
  std::vector<std::string_view> numbers;  // digit runs, leading zeros removed
  bool pre_release = false;
  std::string_view pre;
  std::string_view build;  // digits, leading zeros removed
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves i past the digits it returns. The last digit is kept, so "00" becomes "0" and "09" becomes
// "9".
std::string_view digit_run(std::string_view text, std::size_t& i) {
  auto start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  auto run = text.substr(start, i - start);
  while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
  return run;
}

// "1.8.0_392" gives the numbers 1, 8, 0 and 392. "21-ea+35" gives the number 21, the tag "ea" and
// the build 35.
VersionParts split_version(std::string_view text) {
  VersionParts parts;
  std::size_t i = 0;
  while (i < text.size() && is_digit(text[i])) {
    parts.numbers.push_back(digit_run(text, i));
    // A separator is consumed only when a digit follows it, so the loop can rely on standing at a
    // digit after each step.
    if (i + 1 < text.size() && (text[i] == '.' || text[i] == '_') && is_digit(text[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  auto rest = text.substr(i);
  if (rest.starts_with('-')) {
    // The tag ends at the next plus or minus, or at the end of the text. The search starts at 1 to
    // skip the minus that opens the tag.
    auto end = rest.find_first_of("+-", 1);
    parts.pre_release = true;
    parts.pre = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (rest.starts_with('+')) {
    std::size_t j = 1;
    parts.build = digit_run(rest, j);
  }
  return parts;
}

// Digit runs without leading zeros compare by length, then by text.
std::strong_ordering compare_number(std::string_view a, std::string_view b) {
  // A missing build number counts as 0. With leading zeros gone, the longer run is the larger
  // number: "10" beats "9" by length before any digit is compared.
  if (a.empty()) a = "0";
  if (b.empty()) b = "0";
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering compare_java_versions(std::string_view a, std::string_view b) {
  auto pa = split_version(a);
  auto pb = split_version(b);
  const auto count = std::max(pa.numbers.size(), pb.numbers.size());
  // Missing numbers count as 0, so 21.0.1 against 21 is decided at the third place, 1 against 0.
  for (std::size_t i = 0; i < count; ++i) {
    auto na = i < pa.numbers.size() ? pa.numbers[i] : std::string_view("0");
    auto nb = i < pb.numbers.size() ? pb.numbers[i] : std::string_view("0");
    if (auto order = compare_number(na, nb); order != 0) return order;
  }
  // With equal numbers the pre-release is the older one: 21-ea comes before 21.
  if (pa.pre_release != pb.pre_release)
    return pa.pre_release ? std::strong_ordering::less : std::strong_ordering::greater;
  if (auto order = pa.pre.compare(pb.pre) <=> 0; order != 0) return order;
  if (auto order = compare_number(pa.build, pb.build); order != 0) return order;
  // Same numbers written differently (21 and 21.0.0): the text decides, so the order is total.
  return a.compare(b) <=> 0;
}

std::weak_ordering compare_installations(const JavaInstallation& a, const JavaInstallation& b) {
  if (a.version.major != b.version.major) {
    // The operands are swapped here and in the next comparison, so the newer version yields "less"
    // and sorts to the front.
    return b.version.major <=> a.version.major;
  }
  if (auto order = compare_java_versions(b.version.full, a.version.full); order != 0) return order;
  if (is_64_bit(a) != is_64_bit(b)) return is_64_bit(a) ? std::weak_ordering::less : std::weak_ordering::greater;
  if (a.is_jdk != b.is_jdk) return a.is_jdk ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.home.compare(b.home) <=> 0;
}

// Resolving links gives one key to a home that is reached through several paths.
fs::path home_key(const fs::path& home) { return platform::canonical_path(home).value_or(home); }

// Claims the home in the seen set before inspecting it, so the set can hold more homes than the
// list. Inspection may start the runtime and block for up to the limit.
void add_candidate(std::vector<JavaInstallation>& list, SeenHomes& seen, const fs::path& home, JavaSource source,
                   std::chrono::milliseconds limit) {
  // The key stays seen even when the probe fails, so no later route probes it again.
  if (!seen.insert(home_key(home)).second) return;
  if (auto installation = inspect_java_home(home, source, limit)) list.push_back(std::move(*installation));
}

void read_registry_homes(const platform::RegistryKey& key, std::size_t depth, std::vector<fs::path>& homes) {
  for (std::string_view name : {"JavaHome", "Path", "InstallationPath"}) {
    auto value = key.read_string(name);
    // Blank values are skipped, as they name no folder.
    if (value && !platform::trim_white_space(*value).empty()) homes.emplace_back(*value);
  }
  // At depth 0 only the values of this key are read. Starting from 3, the key itself and three
  // levels below it are covered.
  if (depth == 0) return;
  for (const auto& name : key.subkey_names()) {
    if (auto subkey = key.open_subkey(name)) read_registry_homes(*subkey, depth - 1, homes);
  }
}

// A folder that is itself a home ends the search along that branch, so runtimes nested inside it
// are not reported. Folders wait on a stack, so homes found in one folder come in name order, but
// its subfolders are then searched from the last name to the first.
std::vector<fs::path> scan_for_java_homes(const fs::path& root, std::size_t depth) {
  if (is_java_home(root)) return {root};
  std::vector<fs::path> found;
  std::vector<std::pair<fs::path, std::size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [folder, level] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be listed is passed over and the search goes on with the rest.
    if (ec) continue;
    // Listing in name order, so the same tree always gives the same result.
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // An error part way through a listing keeps the entries read so far.
      if (ec) break;
      entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (auto& entry : entries) {
      if (!is_folder(entry)) continue;
      if (is_java_home(entry)) {
        found.push_back(std::move(entry));
      } else if (level + 1 < depth) {
        // Entries of a folder at level n lie n + 1 below the root. With depth 3, folders at levels
        // 0, 1 and 2 are listed, so homes are found up to three levels down. The bound also ends
        // the search when links form a loop.
        stack.emplace_back(std::move(entry), level + 1);
      }
    }
  }
  return found;
}

DiscoveryEnvironment system_discovery_environment() {
  DiscoveryEnvironment environment;
  environment.environment = platform::process_environment();
  environment.registry = platform::system_registry();
  // Needs the environment set above, because the folders are worked out from its variables.
  auto folders = platform::java_folders(environment.environment);
  environment.vendor_folders = std::move(folders.vendor);
  environment.launcher_folders = std::move(folders.launcher);
  return environment;
}

std::vector<JavaInstallation> discover_installations() {
  return discover_installations(system_discovery_environment());
}

std::vector<JavaInstallation> discover_installations(const DiscoveryEnvironment& environment) {
  std::vector<JavaInstallation> list;
  SeenHomes seen;
  const auto limit = environment.probe_limit;
  auto variable = [&](std::string_view name) -> std::optional<std::string> {
    // With no lookup given, each variable counts as unset.
    if (!environment.environment) return std::nullopt;
    return environment.environment(name);
  };

  // Like the search path, a JAVA_HOME that is empty or relative would mean the current folder.
  if (auto java_home = variable("JAVA_HOME"); java_home && fs::path(*java_home).is_absolute()) {
    add_candidate(list, seen, *java_home, JavaSource::java_home, limit);
  }

  if (auto search_path = variable("PATH")) {
    for (const auto& entry : platform::split_search_path(*search_path)) {
      auto java_exe = entry / platform::java_launcher_file;
      if (!is_file(java_exe)) continue;
      // Here the probe comes first: the home is only known from the runtime's answer.
      if (auto installation = probe_java_exe(java_exe, JavaSource::path, limit)) {
        // The runtime may report a home that JAVA_HOME has already claimed; it is then not listed
        // a second time.
        if (seen.insert(home_key(installation->home)).second) list.push_back(std::move(*installation));
      }
      // Stops at the first launcher found, even when it gave no usable answer, because later
      // entries on the path are hidden behind it.
      break;
    }
  }

  if (environment.registry) {
    // Homes from both registry views are gathered first and inspected afterwards, the 64-bit view
    // ahead of the 32-bit one.
    std::vector<fs::path> homes;
    for (auto view : {platform::RegistryView::bits64, platform::RegistryView::bits32}) {
      for (auto key_path : java_registry_keys) {
        if (auto key = environment.registry->open_local_machine(key_path, view)) {
          read_registry_homes(*key, registry_depth, homes);
        }
      }
    }
    for (const auto& home : homes) add_candidate(list, seen, home, JavaSource::registry, limit);
  }

  auto scan = [&](const std::vector<fs::path>& folders, std::size_t depth, JavaSource source) {
    std::vector<fs::path> kept;
    for (const auto& folder : folders) {
      // Configured folders that do not exist on this computer are dropped before the scan.
      if (is_folder(folder)) kept.push_back(folder);
    }
    for (const auto& folder : kept) {
      for (const auto& home : scan_for_java_homes(folder, depth)) add_candidate(list, seen, home, source, limit);
    }
  };
  // The vendors' folders go first, so a home reachable from both groups is recorded as a
  // well-known directory.
  scan(environment.vendor_folders, vendor_folder_depth, JavaSource::well_known_directory);
  scan(environment.launcher_folders, launcher_folder_depth, JavaSource::minecraft_launcher);

  // The order of the routes has done its work by now; sorting changes only the positions, not the
  // recorded sources.
  std::stable_sort(list.begin(), list.end(), [](const JavaInstallation& a, const JavaInstallation& b) {
    return compare_installations(a, b) < 0;
  });
  return list;
}

}  // namespace varn::java
