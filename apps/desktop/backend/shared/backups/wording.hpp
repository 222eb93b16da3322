// Backups and restores in the user's words: their failures, refusals, warnings and notices.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "notify/notice.hpp"
#include "varn/backup/error.hpp"
#include "varn/backup/held_folder.hpp"
#include "varn/backup/manifest.hpp"
#include "varn/backup/restore.hpp"

namespace varn::desktop::shared {

// The label of a backup the user made without naming it, and of one the automatic loop makes.
inline constexpr std::string_view kManualBackupLabel = "Manual backup";
inline constexpr std::string_view kAutomaticBackupLabel = "Automatic backup";

inline constexpr std::string_view LIVE_BACKUP_WARNING =
    "This backup was taken while the server was writing to the world, so it may be slightly inconsistent. "
    "Backups taken with the server stopped are safer.";

// "2 files could not be included: "a", "b"." (or ", among them ..." when not all are named);
// "1 file and 1 link ...", with a sentence on links when `links` of the `count` items are links.
std::string left_out_sentence(std::uint64_t count, std::uint64_t links, const std::vector<std::string>& paths);

// A restore of a backup taken on another Minecraft version than the server's now.
std::string version_change_warning(std::string_view then, std::string_view now);

VarnError backup_user_error(const backup::BackupError& error);
// Adds which step failed, whether the server folder was already being changed, and the
// safety snapshot to go back to.
VarnError restore_user_error(const backup::RestoreError& error);

// A start, backup or second restore refused while the server is being restored.
VarnError restore_under_way_error(ErrorComponent component, std::string_view operation);
// A backup, restore or start refused while another VARN backs the server up or restores it.
VarnError working_elsewhere_error(ErrorComponent component, std::string_view operation);
// Why an operation left the server folder alone (hold_server_folder's refusal), as `operation`
// of `component`.
VarnError folder_refusal_error(const backup::FolderRefusal& refusal, ErrorComponent component,
                               std::string_view operation);
// A start refused while the record of a restore cut short stands (`standing`, as
// standing_restore gives it): what happened, and how to get the world back.
VarnError start_on_part_way_folder_error(const backup::BackupError& standing);
// The server would not stop for a restore: `stop_failure` (in the supervisor's words), saying
// the restore has not started.
VarnError restore_not_started_error(VarnError stop_failure);
// A backup the user made on purpose, labelled `label`, is deleted only once they confirm.
VarnError manual_backup_delete_error(std::string_view label);

// A backup was made; names its label and size and what it left out.
Notice backup_finished_notice(const backup::Backup& made);
// A backup failed: the error's title and explanation.
Notice backup_failed_notice(const VarnError& error);
// World saving could not be switched back on after a backup, for `reason`.
Notice world_saving_off_notice(std::string_view reason);

// What became of a restore the end of the program cut short in its swap: finished, put back,
// or neither for now.
Notice interrupted_restore_notice(const backup::InterruptedRestore& restore);

}  // namespace varn::desktop::shared
