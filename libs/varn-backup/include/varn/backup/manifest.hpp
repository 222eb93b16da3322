// The manifest beside each backup archive: the `Backup` record and its JSON text.
#pragma once

#include "varn/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::backup {

inline constexpr std::uint32_t BACKUP_SCHEMA_VERSION = 2;

enum class BackupReason : std::uint8_t { Manual, Scheduled, SafetySnapshot };
enum class Consistency : std::uint8_t { ServerStopped, Flushed, Live };

// The variant names ("Manual", "SafetySnapshot", "ServerStopped", ...), used in log records.
std::string_view fmt_backup_reason(BackupReason reason);
std::string_view fmt_consistency(Consistency consistency);
// The names manifests carry ("manual", "safetySnapshot", "serverStopped", ...).
std::string_view backup_reason_json_name(BackupReason reason);
std::string_view consistency_json_name(Consistency consistency);

struct Backup {
  std::uint32_t schema = BACKUP_SCHEMA_VERSION;
  std::string id;
  std::string label;
  std::uint64_t createdMs = 0;
  std::uint64_t sizeBytes = 0;
  std::uint64_t fileCount = 0;
  std::uint64_t uncompressedBytes = 0;
  std::string sha256;
  BackupReason reason = BackupReason::Manual;
  Consistency consistency = Consistency::Live;
  std::string serverId;
  std::string serverName;
  std::optional<std::string> minecraftVersion;
  std::optional<std::string> platform;
  std::string varnVersion;
  // Items that were left out of the archive (files that could not be read or whose names cannot
  // be stored, and links, which are never followed), and the first few of their paths in archive
  // order; how many of them are links. Written only when there are any, after the other keys, so
  // a complete backup's manifest is as it always was.
  std::uint64_t leftOutCount = 0;
  std::vector<std::string> leftOutPaths;
  std::uint64_t leftOutLinks = 0;

  // Where the archive is; never written to or read from a manifest.
  std::filesystem::path archive_path;

  bool operator==(const Backup&) const = default;
};

// Why a manifest could not be read or written (no caller shows it).
struct ManifestError {
  std::string message;
};

// The manifest text: one pretty-printed object (two spaces), keys in field order, every key
// present (then "leftOutCount" and "leftOutPaths" when items were left out, and "leftOutLinks"
// when links were among them), no line break after the closing brace. Fails only on text that is not UTF-8.
Result<std::string, ManifestError> write_manifest(const Backup& backup);

// The record from a manifest's bytes: one JSON object (keys in any order, unknown keys
// skipped, a repeated key refused; the left-out keys are read in this form only) or an array of the fields in order (14
// or 15 elements); white space around it, nothing else. `archive_path` stays empty.
Result<Backup, ManifestError> read_manifest(std::string_view bytes);

}  // namespace varn::backup
