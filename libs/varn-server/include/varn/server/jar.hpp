// What a server jar declares: its Main-Class, the Minecraft version and Java major of its
// version.json, and whether it was built with the Paper bundler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "varn/platform/file_io.hpp"
#include "varn/zip/reader.hpp"

namespace varn::server {

enum class BundlerKind { None, Paperclip };

struct JarInfo {
  std::filesystem::path path;
  std::optional<std::string> version_id;
  std::optional<std::string> main_class;
  std::optional<std::uint32_t> java_major;
  BundlerKind bundler = BundlerKind::None;
};

// Entries read whole from a jar (the manifest, version.json) are refused above this size.
inline constexpr std::uint64_t kMaxWholeEntryBytes = 1024 * 1024;

// Fails with the system's error when the file cannot be opened ("... (os error N)"), or with the
// zip reader's text ("invalid Zip archive: ...", "unsupported Zip archive: ...", "i/o error: ...")
// when it is not a readable archive. Once the archive is open it does not fail.
platform::IoResult<JarInfo> inspect_server_jar(const std::filesystem::path& path);

// The entry with exactly this name, whole, CRC-checked and valid UTF-8; nothing otherwise
// (missing, encrypted, foreign method, damaged, too large, not UTF-8).
std::optional<std::string> read_entry_text(const zip::Reader& archive, std::string_view name);

// The attributes of every section of a manifest in one table; the last occurrence wins.
std::map<std::string, std::string> parse_manifest(std::string_view text);

// Entries directly in the folder whose extension is "jar" in any case; 0 when it can't be listed.
std::uint64_t count_jars(const std::filesystem::path& folder);

// The final component, lower-cased with the full Unicode mapping; empty when there is none.
std::string lowercase_file_name(const std::filesystem::path& path);

}  // namespace varn::server
