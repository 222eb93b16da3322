/*
 * Identifies a server jar from a few entries in its zip archive, and works with jar names.
 * inspect_server_jar opens the file, lists the entry names, then fetches the manifest and
 * version.json through read_entry_text and hands them to parse_manifest and read_version_json.
 * Failing to open the file or the archive is an error, while a missing or unreadable entry only
 * leaves its JarInfo fields unset. The folder count and the lowercase name go by names alone and
 * open no jar.
 */
#include "varn/server/jar.hpp"

#include <unordered_set>

#include "varn/json/json.hpp"
#include "varn/platform/regular_file.hpp"
#include "varn/platform/unicode.hpp"

namespace varn::server {

namespace {

namespace fs = std::filesystem;

// A JSON integer written without fraction or exponent, not negative, that fits 32 bits.
std::optional<std::uint32_t> non_negative_u32(const json::Value& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  auto n = v.get<std::uint64_t>();
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

const json::Value* member(const json::Value& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Text that does not parse, or whose top level is not an object, leaves info untouched. A string
// id wins; when it is absent or of another type, name is tried.
void read_version_json(const std::string& text, JarInfo& info) {
  json::Value doc;
  try {
    doc = json::parse(text);
  } catch (const json::Error&) {
    return;
  }
  if (!doc.is_object()) return;
  if (const auto* id = member(doc, "id"); id && id->is_string()) {
    info.version_id = id->get<std::string>();
  } else if (const auto* name = member(doc, "name"); name && name->is_string()) {
    info.version_id = name->get<std::string>();
  }
  // A value that is not an unsigned 32-bit integer counts as absent: with java_version "17" as a
  // string and javaVersion.majorVersion 21, the result is 21.
  if (const auto* jv = member(doc, "java_version"); jv && non_negative_u32(*jv)) {
    info.java_major = non_negative_u32(*jv);
  } else if (const auto* java = member(doc, "javaVersion")) {
    if (const auto* major = member(*java, "majorVersion")) info.java_major = non_negative_u32(*major);
  }
}

}  // namespace

// An absent entry, one that fails with EntryError and one that is not UTF-8 all give nullopt, so
// callers cannot tell them apart.
std::optional<std::string> read_entry_text(const zip::Reader& archive, std::string_view name) {
  auto index = archive.find(name);
  if (!index) return std::nullopt;
  std::string text;
  try {
    text = archive.read_all(*index, kMaxWholeEntryBytes);
  } catch (const zip::EntryError&) {
    return std::nullopt;
  }
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::map<std::string, std::string> parse_manifest(std::string_view text) {
  std::map<std::string, std::string> table;
  std::optional<std::pair<std::string, std::string>> pending;
  auto store = [&] {
    // A repeated name keeps its last value.
    if (pending) table[pending->first] = std::move(pending->second);
    pending.reset();
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = lf == std::string_view::npos ? text.substr(start) : text.substr(start, lf - start);
    bool last = lf == std::string_view::npos;
    // Going one past the end stops the loop. Text ending in a line feed gets one more pass with an
    // empty line, which stores the pending pair.
    start = last ? text.size() + 1 : lf + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (line.empty()) {
      store();
    } else if (line.front() == ' ') {
      // Long values are wrapped, and only the one leading space is dropped: "Main-Class: com.exa"
      // followed by " mple.Main" joins to com.example.Main.
      if (pending) pending->second += line.substr(1);
    } else {
      store();
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        pending.emplace(std::string(platform::trim_white_space(line.substr(0, colon))),
                        std::string(platform::trim_white_space(line.substr(colon + 1))));
      }
    }
  }
  store();
  return table;
}

platform::IoResult<JarInfo> inspect_server_jar(const fs::path& path) {
  // Regular files only: a named pipe called server.jar must not hang identification.
  auto file = platform::RegularFile::open(path, platform::FollowLinks::yes);
  if (!file) return std::move(file).error();

  std::optional<zip::Reader> archive;
  try {
    archive.emplace(zip::Reader::open(*file));
  } catch (const zip::ArchiveError& e) {
    // The kind separates a failed read from content that is not a usable archive.
    return platform::IoError::custom(
        e.kind() == zip::ArchiveError::Kind::io ? platform::IoErrorKind::other : platform::IoErrorKind::invalid_data,
        e.what());
  }

  std::vector<std::string> list = archive->names();
  std::unordered_set<std::string> names(list.begin(), list.end());

  JarInfo info;
  info.path = path;
  std::map<std::string, std::string> manifest;
  if (auto text = read_entry_text(*archive, "META-INF/MANIFEST.MF")) manifest = parse_manifest(*text);
  if (auto text = read_entry_text(*archive, "version.json")) read_version_json(*text, info);
  if (auto it = manifest.find("Main-Class"); it != manifest.end()) info.main_class = it->second;
  if (names.count("META-INF/main-class") || names.count("META-INF/patches.list")) info.bundler = BundlerKind::Paperclip;
  return info;
}

// Looks at the folder itself, not its subfolders. A folder that cannot be opened counts as 0, and
// an error partway keeps the count so far.
std::uint64_t count_jars(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    std::size_t dot = name.rfind('.');
    // A name that is only an extension, such as ".jar", is not counted.
    if (dot == std::string::npos || dot == 0 || name == "..") continue;
    std::string_view ext = std::string_view(name).substr(dot + 1);
    // Setting bit 0x20 lowercases ASCII letters, so "Server.JAR" counts; "a.jar.bak" does not, as
    // only the last extension is compared.
    if (ext.size() == 3 && (ext[0] | 0x20) == 'j' && (ext[1] | 0x20) == 'a' && (ext[2] | 0x20) == 'r') ++count;
  }
  return count;
}

std::string lowercase_file_name(const fs::path& path) {
  fs::path p = path;
  // "a/" and "a/." name "a"; "a/.." and a bare root have no final component.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  while (p.has_filename() && p.filename() == ".") p = p.parent_path();
  fs::path name = p.filename();
  if (name.empty() || name == "..") return {};
  return platform::to_lower(platform::lossy_utf8(name.native()));
}

}  // namespace varn::server
