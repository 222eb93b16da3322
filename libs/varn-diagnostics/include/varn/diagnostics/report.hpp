// The diagnostic report in memory: an ordered list of named entries (report.json, the
// README, VARN's logs, the server's newest logs and crash reports, its server.properties),
// each with its final bytes, a description, its size and whether redaction changed it.
// Building never fails: a source that cannot be read is left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn/json/json.hpp"

namespace varn::diagnostics {

inline constexpr std::uint64_t REPORT_TAIL_BYTES = 524'288;
// A compressed log is read whole and unpacked; these bound the work a hostile one can cause.
inline constexpr std::uint64_t REPORT_COMPRESSED_LOG_CAP = 64ull << 20;
inline constexpr std::uint64_t REPORT_UNPACKED_LOG_CAP = 1ull << 30;

struct SystemFacts {
  std::string varn_version;
  std::string build_profile;
  std::string release_channel;
  std::string os;
  std::string os_version;
  std::string arch;
  std::uint64_t cpu_count = 0;
  std::uint64_t total_memory_mb = 0;
  std::string generated_at;
};

struct ServerFacts {
  std::string server_id;
  std::string name;
  std::string directory;
  std::string platform;
  std::optional<std::string> minecraft_version;
  std::string state;
  std::optional<std::uint32_t> heap_mb;
  std::optional<std::string> java_in_use;
  std::string eula;
  // Null when the folder's identification does not know them.
  std::optional<std::uint64_t> plugin_count;
  std::optional<std::uint64_t> mod_count;
  std::string world_name;
};

struct RuntimeFacts {
  std::vector<std::string> detected;
  std::optional<std::string> selected;
  std::optional<std::uint32_t> required_major;
};

struct ReportSummary {
  SystemFacts system;
  std::optional<ServerFacts> server;
  RuntimeFacts runtimes;
  std::vector<std::string> recent_errors;  // newest first
  std::optional<json::Value> settings;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::filesystem::path> server_dir;
};

struct BundleEntry {
  std::string name;
  std::uint64_t bytes = 0;
  std::string description;
  bool redacted = false;
  bool operator==(const BundleEntry&) const = default;
};

struct BundleContent {
  std::string name;
  std::string bytes;
};

struct ReportBundle {
  std::vector<BundleEntry> entries;
  std::vector<BundleContent> contents;  // same length and order as entries
};

// "512 KB", "3 MB": the application's byte-size wording, used in the tail notice.
using ByteSizeFormatter = std::function<std::string(std::uint64_t)>;

ReportBundle build_report(const ReportSummary& summary, const ByteSizeFormatter& format_byte_size);

// The summary as report.json holds it (recent errors already redacted by build_report).
json::Value report_json(const ReportSummary& summary);
// The README with its four values filled in.
std::string report_readme(std::string_view generated_at, std::string_view varn_version, std::string_view build_profile);

void add_entry(ReportBundle& bundle, std::string name, std::string description, std::string bytes, bool redacted);

// The preview of a bundle: entries in order, their total size and the README text.
struct DiagnosticsPreview {
  std::vector<BundleEntry> entries;
  std::uint64_t total_bytes = 0;
  std::string readme;
};
DiagnosticsPreview preview_of(const ReportBundle& bundle);
// One compact object: entries (name, bytes, description, redacted), totalBytes, readme.
json::Value preview_to_json(const DiagnosticsPreview& preview);

}  // namespace varn::diagnostics
