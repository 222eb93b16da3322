#include "varn/diagnostics/report.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <set>

#include "varn/diagnostics/logging.hpp"
#include "varn/diagnostics/redact.hpp"
#include "varn/platform/file_range.hpp"
#include "varn/platform/folder.hpp"
#include "varn/platform/folder_listing.hpp"
#include "varn/platform/paths.hpp"
#include "varn/platform/regular_file.hpp"
#include "varn/platform/unicode.hpp"
#include "varn/zip/entry_name.hpp"

namespace varn::diagnostics {
namespace {

namespace fs = std::filesystem;
using platform::FollowLinks;
using platform::RegularFile;

constexpr std::uint64_t kPropertiesCap = 4ull << 20;
constexpr std::size_t kNewestFiles = 3;

constexpr std::string_view kReadme =
    "VARN diagnostic report\n"
    "======================\n"
    "\n"
    "Generated: {0}\n"
    "VARN:      {1} ({2})\n"
    "\n"
    "This file was created by VARN so somebody can help you with a problem.\n"
    "\n"
    "WHAT IS IN IT\n"
    "  report.json        Versions, your computer's specification, the server's\n"
    "                     settings and every Java runtime VARN could find.\n"
    "  varn-logs/         What VARN itself was doing.\n"
    "  server-logs/       Minecraft's own recent logs.\n"
    "  crash-reports/     Minecraft crash reports, if there are any.\n"
    "  server-config/     Your server.properties.\n"
    "\n"
    "WHAT HAS BEEN REMOVED\n"
    "  Passwords, tokens, API keys and anything else that looked like a\n"
    "  credential have been replaced with \"{3}\" before this file was\n"
    "  written. Your RCON password is not in here.\n"
    "\n"
    "  VARN only collects the files listed above. It does not read the rest of\n"
    "  your server folder, your Documents, or anything else on your computer.\n"
    "\n"
    "IF YOU WOULD RATHER NOT SHARE SOMETHING\n"
    "  This is an ordinary zip file. Open it, delete anything you are not\n"
    "  comfortable sending, and send the rest.\n";

template <class T>
json::Value optional_value(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

json::Value strings(const std::vector<std::string>& list) {
  json::Value out = json::Value::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// The last REPORT_TAIL_BYTES of what a file holds, and how long the whole is.
struct FileText {
  std::string bytes;
  std::uint64_t length = 0;
};

// Unpacks a gzip stream (several members one after the other included), keeping only the
// tail. A stream cut short gives what it held; a corrupt one, or one that unpacks to more
// than REPORT_UNPACKED_LOG_CAP, gives nothing.
std::optional<FileText> unpack_gzip_tail(const std::string& packed) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  FileText out;
  std::array<char, 65536> chunk;
  bool ok = true;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - zs.avail_out;
    out.length += produced;
    out.bytes.append(chunk.data(), produced);
    if (out.bytes.size() >= 2 * REPORT_TAIL_BYTES) out.bytes.erase(0, out.bytes.size() - REPORT_TAIL_BYTES);
    if (out.length > REPORT_UNPACKED_LOG_CAP) {
      ok = false;
      break;
    }
    if (rc == Z_STREAM_END) {
      // Another member follows, or padding that gzip itself ignores.
      const bool member_follows = zs.avail_in >= 2 && zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b;
      if (!member_follows || inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // cut short: keep what it held
    if (rc != Z_OK) {
      ok = false;
      break;
    }
  }
  inflateEnd(&zs);
  if (!ok) return std::nullopt;
  if (out.bytes.size() > REPORT_TAIL_BYTES) out.bytes.erase(0, out.bytes.size() - REPORT_TAIL_BYTES);
  return out;
}

bool looks_gzipped(const fs::path& name, RegularFile& file) {
  if (name.extension() != ".gz") return false;
  auto magic = platform::read_at(file, 0, 2);
  return magic && *magic == "\x1f\x8b";
}

std::optional<FileText> read_tail(RegularFile& file, bool gzipped) {
  if (gzipped) {
    auto packed = file.read_all(REPORT_COMPRESSED_LOG_CAP);
    if (!packed) return std::nullopt;
    return unpack_gzip_tail(*packed);
  }
  const std::uint64_t length = file.size_at_open();
  const std::uint64_t start = length > REPORT_TAIL_BYTES ? length - REPORT_TAIL_BYTES : 0;
  auto bytes = platform::read_at(file, start, length - start);
  if (!bytes) return std::nullopt;
  return FileText{std::move(*bytes), length};
}

void add_text(ReportBundle& bundle, std::string name, std::string description, FileText file,
              const ByteSizeFormatter& format_byte_size) {
  std::string text = platform::lossy_utf8(file.bytes);
  if (file.length > REPORT_TAIL_BYTES) {
    // The cut fell inside the first line: drop that line.
    if (const std::size_t lf = text.find('\n'); lf != std::string::npos) text.erase(0, lf + 1);
    text.insert(0, "[VARN: showing the last " + format_byte_size(REPORT_TAIL_BYTES) + " of " +
                       format_byte_size(file.length) + " \u2014 earlier lines omitted]\n");
  }
  RedactedText redacted = redact_text(text);
  add_entry(bundle, std::move(name), std::move(description), std::move(redacted.text), redacted.replaced);
}

bool has_entry(const ReportBundle& bundle, std::string_view name) {
  return std::any_of(bundle.entries.begin(), bundle.entries.end(),
                     [&](const BundleEntry& e) { return e.name == name; });
}

std::string own_name(const fs::path& path) { return platform::path_display(path.filename()); }

// Up to three regular files of the folder, newest first; ties keep the listing's order.
std::vector<platform::ListedEntry> newest_files(const platform::Folder& folder) {
  auto listed = platform::list_folder(folder);
  if (!listed) return {};
  std::vector<platform::ListedEntry> files;
  for (auto& entry : *listed) {
    if (entry.kind == platform::ListedKind::regular_file) files.push_back(std::move(entry));
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.modified_ns > b.modified_ns; });
  if (files.size() > kNewestFiles) files.resize(kNewestFiles);
  return files;
}

// An entry name the archive writer takes for a file from a folder we do not control: its own
// name, or, when that would not unpack safely everywhere ("a:b.log", "con.log", "x."), the name
// with those characters replaced and a leading "_". The report is sent on and may be unpacked
// on Windows, so its names follow the Windows rule whatever the host.
std::optional<std::string> entry_name_for(std::string_view prefix, std::string name) {
  constexpr auto kEverywhere = platform::NameRule::windows;
  if (zip::is_plain_entry_name(std::string(prefix) + name, kEverywhere)) return std::string(prefix) + name;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '\\' || c == ':'; }, '_');
  for (auto c = name.rbegin(); c != name.rend() && (*c == '.' || *c == ' '); ++c) *c = '_';
  name.insert(0, "_");
  if (zip::is_plain_entry_name(std::string(prefix) + name, kEverywhere)) return std::string(prefix) + name;
  return std::nullopt;
}

// The newest files of a server subfolder; the subfolder itself must not be a link.
void add_newest_files(ReportBundle& bundle, const platform::Folder& server, std::string_view subfolder,
                      std::string_view prefix, std::string_view description,
                      const ByteSizeFormatter& format_byte_size) {
  auto folder = platform::open_subfolder(server, fs::path(subfolder));
  if (!folder) return;
  const std::vector<platform::ListedEntry> newest = newest_files(*folder);
  std::set<std::string> used;
  for (const auto& entry : newest) used.insert(own_name(entry.name));
  for (const auto& entry : newest) {
    auto file = RegularFile::open_at(*folder, fs::path(entry.name), FollowLinks::no);
    if (!file) continue;
    const bool gzipped = looks_gzipped(entry.name, *file);
    std::optional<FileText> text = read_tail(*file, gzipped);
    if (!text) continue;
    std::string name = own_name(entry.name);
    // The entry holds the unpacked text, so it loses the .gz unless another file has that name.
    if (gzipped && used.insert(name.substr(0, name.size() - 3)).second) name.resize(name.size() - 3);
    std::optional<std::string> entry_name = entry_name_for(prefix, name);
    if (!entry_name || has_entry(bundle, *entry_name)) continue;
    add_text(bundle, std::move(*entry_name), std::string(description), std::move(*text), format_byte_size);
  }
}

void add_server_properties(ReportBundle& bundle, const platform::Folder& server) {
  auto bytes = platform::read_regular_file_at(server, "server.properties", kPropertiesCap, FollowLinks::no);
  if (!bytes || !platform::is_valid_utf8(*bytes)) return;
  RedactedText redacted = redact_properties(*bytes);
  add_entry(bundle, "server-config/server.properties", "The server's settings, with passwords removed",
            std::move(redacted.text), redacted.replaced);
}

}  // namespace

std::string report_readme(std::string_view generated_at, std::string_view varn_version,
                          std::string_view build_profile) {
  const std::array<std::string_view, 4> values = {generated_at, varn_version, build_profile, REDACTION_MARKER};
  std::string out;
  out.reserve(kReadme.size() + 64);
  for (std::size_t i = 0; i < kReadme.size(); ++i) {
    if (kReadme[i] == '{' && i + 2 < kReadme.size() && kReadme[i + 2] == '}') {
      out += values[static_cast<std::size_t>(kReadme[i + 1] - '0')];
      i += 2;
    } else {
      out += kReadme[i];
    }
  }
  return out;
}

json::Value report_json(const ReportSummary& summary) {
  const SystemFacts& s = summary.system;
  json::Value system = json::Value::object();
  system["varnVersion"] = s.varn_version;
  system["buildProfile"] = s.build_profile;
  system["releaseChannel"] = s.release_channel;
  system["os"] = s.os;
  system["osVersion"] = s.os_version;
  system["arch"] = s.arch;
  system["cpuCount"] = s.cpu_count;
  system["totalMemoryMb"] = s.total_memory_mb;
  system["generatedAt"] = s.generated_at;

  json::Value server = nullptr;
  if (summary.server) {
    const ServerFacts& f = *summary.server;
    server = json::Value::object();
    server["serverId"] = f.server_id;
    server["name"] = f.name;
    server["directory"] = f.directory;
    server["platform"] = f.platform;
    server["minecraftVersion"] = optional_value(f.minecraft_version);
    server["state"] = f.state;
    server["heapMb"] = optional_value(f.heap_mb);
    server["javaInUse"] = optional_value(f.java_in_use);
    server["eula"] = f.eula;
    server["pluginCount"] = optional_value(f.plugin_count);
    server["modCount"] = optional_value(f.mod_count);
    server["worldName"] = f.world_name;
  }

  json::Value runtimes = json::Value::object();
  runtimes["detected"] = strings(summary.runtimes.detected);
  runtimes["selected"] = optional_value(summary.runtimes.selected);
  runtimes["requiredMajor"] = optional_value(summary.runtimes.required_major);

  json::Value out = json::Value::object();
  out["system"] = std::move(system);
  out["server"] = std::move(server);
  out["runtimes"] = std::move(runtimes);
  out["recentErrors"] = strings(summary.recent_errors);
  out["settings"] = summary.settings ? *summary.settings : json::Value(nullptr);
  return out;
}

void add_entry(ReportBundle& bundle, std::string name, std::string description, std::string bytes, bool redacted) {
  bundle.entries.push_back(BundleEntry{name, bytes.size(), std::move(description), redacted});
  bundle.contents.push_back(BundleContent{std::move(name), std::move(bytes)});
}

ReportBundle build_report(const ReportSummary& summary, const ByteSizeFormatter& format_byte_size) {
  ReportBundle bundle;

  // Error lines can quote what the user typed or a server said: they are redacted too.
  ReportSummary redacted_summary = summary;
  bool errors_redacted = false;
  for (std::string& line : redacted_summary.recent_errors) {
    RedactedText r = redact_text(line);
    errors_redacted = errors_redacted || r.replaced;
    line = std::move(r.text);
  }
  try {
    add_entry(bundle, "report.json", "Versions, the machine, the server and the runtimes VARN found",
              json::dump_pretty(report_json(redacted_summary)), errors_redacted);
  } catch (const json::Error& e) {
    json::Value error = json::Value::object();
    error["error"] = platform::lossy_utf8(e.what());
    add_entry(bundle, "report.json", "Summary could not be generated", json::dump_compact(error), false);
  }

  add_entry(bundle, "README.txt", "What this file is and what was removed from it",
            report_readme(summary.system.generated_at, summary.system.varn_version, summary.system.build_profile),
            false);

  if (summary.log_dir) {
    for (const fs::path& path : list_log_files(*summary.log_dir)) {
      auto file = RegularFile::open(path, FollowLinks::no);
      if (!file) continue;
      std::optional<FileText> text = read_tail(*file, false);
      if (!text) continue;
      add_text(bundle, "varn-logs/" + own_name(path), "What VARN itself was doing", std::move(*text), format_byte_size);
    }
  }

  if (summary.server_dir) {
    // The user chose the server folder; inside it nothing that is a link is followed.
    if (auto server = platform::Folder::open(*summary.server_dir)) {
      add_newest_files(bundle, *server, "logs", "server-logs/", "Minecraft's own log", format_byte_size);
      add_newest_files(bundle, *server, "crash-reports", "crash-reports/", "A Minecraft crash report",
                       format_byte_size);
      add_server_properties(bundle, *server);
    }
  }
  return bundle;
}

DiagnosticsPreview preview_of(const ReportBundle& bundle) {
  DiagnosticsPreview preview;
  preview.entries = bundle.entries;
  for (const BundleEntry& e : bundle.entries) preview.total_bytes += e.bytes;
  for (const BundleContent& c : bundle.contents) {
    if (c.name == "README.txt") {
      preview.readme = platform::lossy_utf8(c.bytes);
      break;
    }
  }
  return preview;
}

json::Value preview_to_json(const DiagnosticsPreview& preview) {
  json::Value entries = json::Value::array();
  for (const BundleEntry& e : preview.entries) {
    json::Value entry = json::Value::object();
    entry["name"] = e.name;
    entry["bytes"] = e.bytes;
    entry["description"] = e.description;
    entry["redacted"] = e.redacted;
    entries.push_back(std::move(entry));
  }
  json::Value out = json::Value::object();
  out["entries"] = std::move(entries);
  out["totalBytes"] = preview.total_bytes;
  out["readme"] = preview.readme;
  return out;
}

}  // namespace varn::diagnostics
