// A backup as the front-end sees it, and the restore step names it shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_targets.hpp"
#include "varn/backup/manifest.hpp"
#include "varn/backup/restore.hpp"
#include "varn/json/text.hpp"

namespace varn::desktop::shared {

// What a backup left out, as the view carries it: how many files and links, the first of their
// paths and the sentence the page and the notice show.
struct LeftOutView {
  std::uint64_t count = 0;
  std::vector<std::string> paths;
  std::string text;
};

struct BackupView {
  std::string id;
  std::string label;
  std::uint64_t createdMs = 0;
  std::uint64_t sizeBytes = 0;
  std::uint64_t fileCount = 0;
  std::string reason;        // "manual", "scheduled", "safetysnapshot"
  std::string reasonLabel;   // "Manual", "Scheduled", "Safety snapshot"
  bool isProtected = false;  // manual backups, which retention never deletes
  std::string consistency;   // "serverstopped", "flushed", "live"
  std::string consistencyLabel;
  std::optional<std::string> warning;  // live backups only
  std::optional<std::string> minecraftVersion;
  std::string varnVersion;
  std::optional<LeftOutView> leftOut;  // only when files or links were left out
};

BackupView make_backup_view(backup::Backup backup);
// The thirteen keys in field order, then "leftOut" ({count, paths, text} or null); absent texts
// as null.
json::Value serialize_backup_view(const BackupView& view);
json::Value backup_view_json(backup::Backup backup);

// "Checking the backup", ... "Putting the files in place".
std::string_view restore_step_label(backup::RestoreStep step);
inline constexpr std::string_view STOPPING_THE_SERVER_LABEL = "Stopping the server";

}  // namespace varn::desktop::shared
