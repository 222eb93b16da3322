/*
 * Turns a backup into what the front end shows, in two steps: make_backup_view takes a backup
 * apart into a flat BackupView, with its labels and sentences already written, and
 * serialize_backup_view copies that view into JSON. backup_view_json runs both. The functions keep
 * no state, so the result depends on the argument alone. The sentence on left-out items comes from
 * wording.cpp, which in turn uses restore_step_label for its error details.
 */
#include "shared/backups/views.hpp"

#include <utility>

#include "shared/backups/wording.hpp"

namespace varn::desktop::shared {

namespace {

using backup::BackupReason;
using backup::Consistency;

std::string_view reason_label(BackupReason reason) {
  switch (reason) {
    case BackupReason::Manual:
      return "Manual";
    case BackupReason::Scheduled:
      return "Scheduled";
    case BackupReason::SafetySnapshot:
      return "Safety snapshot";
  }
  // Reached only by a value outside the named cases, which gets an empty label. With no default
  // case, a compiler that warns on switches can point out a newly added reason.
  return "";
}

std::string_view consistency_label(Consistency consistency) {
  switch (consistency) {
    case Consistency::ServerStopped:
      return "Taken while the server was stopped";
    case Consistency::Flushed:
      return "World saved and paused during the copy";
    case Consistency::Live:
      return "Taken while the server was writing";
  }
  return "";
}

// Changes A to Z only, whatever the locale, and puts no separator between words: "SafetySnapshot"
// becomes "safetysnapshot".
std::string lower_case(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An absent text becomes an explicit null, so the key is still present in the object.
json::Value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

// Takes the backup by value so that its strings can be moved into the view; a caller that still
// needs its backup must pass a copy.
BackupView make_backup_view(backup::Backup backup) {
  BackupView view;
  view.id = std::move(backup.id);
  view.label = std::move(backup.label);
  view.createdMs = backup.createdMs;
  view.sizeBytes = backup.sizeBytes;
  view.fileCount = backup.fileCount;
  view.reason = lower_case(backup::fmt_backup_reason(backup.reason));
  view.reasonLabel = reason_label(backup.reason);
  view.isProtected = backup.reason == BackupReason::Manual;
  view.consistency = lower_case(backup::fmt_consistency(backup.consistency));
  view.consistencyLabel = consistency_label(backup.consistency);
  if (backup.consistency == Consistency::Live) view.warning = std::string(LIVE_BACKUP_WARNING);
  view.minecraftVersion = std::move(backup.minecraftVersion);
  view.varnVersion = std::move(backup.varnVersion);
  if (backup.leftOutCount > 0) {
    view.leftOut = LeftOutView{backup.leftOutCount, std::move(backup.leftOutPaths), ""};
    // Reads the paths from the view, because the line above has moved them out of `backup`. The
    // number of links only shapes the sentence and is not kept in the view.
    view.leftOut->text = left_out_sentence(view.leftOut->count, backup.leftOutLinks, view.leftOut->paths);
  }
  return view;
}

json::Value serialize_backup_view(const BackupView& view) {
  json::Value out = json::Value::object();
  out["id"] = view.id;
  out["label"] = view.label;
  out["createdMs"] = view.createdMs;
  out["sizeBytes"] = view.sizeBytes;
  out["fileCount"] = view.fileCount;
  out["reason"] = view.reason;
  out["reasonLabel"] = view.reasonLabel;
  // The key differs from the field name because `protected` is a C++ keyword.
  out["protected"] = view.isProtected;
  out["consistency"] = view.consistency;
  out["consistencyLabel"] = view.consistencyLabel;
  out["warning"] = optional_text(view.warning);
  out["minecraftVersion"] = optional_text(view.minecraftVersion);
  out["varnVersion"] = view.varnVersion;
  if (view.leftOut) {
    json::Value left = json::Value::object();
    left["count"] = view.leftOut->count;
    left["paths"] = view.leftOut->paths;
    left["text"] = view.leftOut->text;
    out["leftOut"] = std::move(left);
  } else {
    out["leftOut"] = nullptr;
  }
  return out;
}

json::Value backup_view_json(backup::Backup backup) {
  return serialize_backup_view(make_backup_view(std::move(backup)));
}

std::string_view restore_step_label(backup::RestoreStep step) {
  using backup::RestoreStep;
  switch (step) {
    case RestoreStep::validatingBackup:
      return "Checking the backup";
    case RestoreStep::takingSafetySnapshot:
      return "Saving the current server first";
    case RestoreStep::verifyingSafetySnapshot:
      return "Checking that safety copy";
    case RestoreStep::extracting:
      return "Unpacking the backup";
    case RestoreStep::verifyingRestore:
      return "Checking every file arrived";
    case RestoreStep::swappingIntoPlace:
      return "Putting the files in place";
  }
  return "";
}

}  // namespace varn::desktop::shared
