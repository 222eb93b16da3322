// How an open, a backup, a restore or a start holds the server folder (backup::hold_server_folder
// decides what holding it does), and what the back end makes of it: the notices of a swap an
// earlier run cut short, and a start's refusal in words.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"
#include "varn/backup/held_folder.hpp"
#include "varn/backup/operation_lock.hpp"

namespace varn::desktop::shared {

// Waits for the folder's operation lock as a task: no blocking-pool thread is held while
// another backup or restore of the folder runs. Always answers a lock.
async::Task<std::optional<backup::FolderLock>> lock_folder(AppState& state, const std::filesystem::path& folder);

// Blocking: holds the server folder for `who` (backup::hold_server_folder), with `lock`, this
// program's lock of it. A refusal is logged. What the settling did is raised as notices; that
// a swap stays unsettled, only by an open, once: a backup or restore that meets it refuses in
// words of its own.
varn::Result<backup::HeldFolder, backup::FolderRefusal> hold_server_folder(AppHandle& app, backup::FolderLock lock,
                                                                           const std::filesystem::path& server_folder,
                                                                           backup::HoldFor who);

// What on disk refuses a start of the server of `folder`, by hand or by a schedule (asked under
// the attach gate): the record of a restore cut short that still stands, or another window's
// restore in the middle of its swap. Nothing when the server may start.
async::Task<std::optional<VarnError>> start_refusal_on_disk(AppState& state, std::filesystem::path folder);

}  // namespace varn::desktop::shared
