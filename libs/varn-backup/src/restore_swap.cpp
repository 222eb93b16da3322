// The swap of a restore as a transaction that survives the end of the program. Before its first
// rename the swap writes a record of itself beside the staging folder and syncs it; the record
// lists what goes where, so whoever meets it next can bring the folder wholly to the new state
// (or, failing that, wholly back) from the record and what is on disk. Each step looks at the
// disk first and skips what is done, so a run cut short at any point is finished by the next.
#include "backups_folder.hpp"
#include "restore_steps.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/file_system.hpp"
#include "varn/platform/folder_listing.hpp"

#include <memory>

namespace varn::backup::detail {
namespace {

using platform::Folder;
using platform::FolderChain;
using platform::IoError;

// The folders of a swap: the server folder, and where the staging folder, the replaced folder
// and the record live (the backups folder when it is on the server folder's file system, else
// the server folder itself).
struct SwapFolders {
  const Folder& live;
  const Folder& parent;
  // The staging folder as the restore holds it since it made it; none: opened by its name.
  const Folder* staging = nullptr;
};

bool exists_at(const Folder& folder, std::string_view name, Result<void, IoError>& error) {
  auto kind = platform::entry_kind_at(folder, name);
  if (!kind) {
    error = kind.error();
    return false;
  }
  return kind.value().has_value();
}

// The folder `name` in `parent`, or nothing when there is none.
Result<std::optional<Folder>, IoError> open_if_there(const Folder& parent, std::string_view name) {
  auto kind = platform::entry_kind_at(parent, name);
  if (!kind) return kind.error();
  if (!kind.value()) return std::optional<Folder>();
  auto opened = platform::open_subfolder(parent, name);
  if (!opened) return opened.error();
  return std::optional<Folder>(std::move(opened.value()));
}

Result<Folder, IoError> open_or_make(const Folder& parent, std::string_view name) {
  if (auto made = platform::make_folder_at(parent, name); !made) return made.error();
  return platform::open_subfolder(parent, name);
}

// The folder that holds `path` below the chain's root (its last component left out), made on
// the way when `make`; nothing when a folder of it is missing and not made.
Result<const Folder*, IoError> parent_in(FolderChain& chain, const Components& path, bool make) {
  auto folder = chain.at(path, path.size() - 1, make);
  if (!folder && !make && folder.error().os_code() == ENOENT) return static_cast<const Folder*>(nullptr);
  return folder;
}

Result<void, IoError> move(const RestoreOptions& options, RestorePoint point, std::string_view what, const Folder& from,
                           const Folder& to, std::string_view name) {
  if (auto fault = fault_at(options, point, what)) return *fault;
  return platform::rename_at(from, name, to, name, false);
}

// The staging folder held, or opened by its name (made when `make`): nothing when it is gone.
Result<std::optional<Folder>, IoError> staging_of(const SwapFolders& at, bool make) {
  if (at.staging) {
    auto held = at.staging->duplicate();
    if (!held) return held.error();
    return std::optional<Folder>(std::move(held.value()));
  }
  if (!make) return open_if_there(at.parent, STAGING_FOLDER_NAME);
  auto made = open_or_make(at.parent, STAGING_FOLDER_NAME);
  if (!made) return made.error();
  return std::optional<Folder>(std::move(made.value()));
}

// Every staged item moved in (the old one of its name moved aside first), then the carried
// files moved into the new tree.
Result<void, IoError> swap_forward(const SwapFolders& at, const SwapRecord& record, const RestoreOptions& options) {
  auto staging = staging_of(at, false);
  if (!staging) return staging.error();
  auto replaced = open_or_make(at.parent, REPLACED_FOLDER_NAME);
  if (!replaced) return replaced.error();
  Result<void, IoError> looked;
  for (const std::string& name : record.items) {
    // Gone from the staging folder: moved in already.
    if (!staging.value() || !exists_at(*staging.value(), name, looked)) {
      if (!looked) return looked;
      continue;
    }
    if (exists_at(at.live, name, looked)) {
      auto moved = move(options, RestorePoint::old_item_moved_aside, name, at.live, replaced.value(), name);
      if (!moved) return moved;
    }
    if (!looked) return looked;
    auto moved = move(options, RestorePoint::item_moved, name, *staging.value(), at.live, name);
    if (!moved) return moved;
  }
  FolderChain old_items(replaced.value());
  FolderChain live(at.live);
  for (const Components& path : record.carried) {
    auto from = parent_in(old_items, path, false);
    if (!from) return from.error();
    // Not among the old items any more: carried already.
    if (!from.value() || !exists_at(*from.value(), path.back(), looked)) {
      if (!looked) return looked;
      continue;
    }
    auto to = parent_in(live, path, true);
    if (!to) return to.error();
    auto moved = move(options, RestorePoint::file_carried_back, join(path), *from.value(), *to.value(), path.back());
    if (!moved) return moved;
  }
  return {};
}

// The reverse: carried files back into the old items, each new item back into the staging
// folder and each old one back in its place.
Result<void, IoError> swap_back(const SwapFolders& at, const SwapRecord& record, const RestoreOptions& options) {
  auto staging_held = staging_of(at, true);
  if (!staging_held) return staging_held.error();
  const Folder& staging = *staging_held.value();
  auto replaced = open_if_there(at.parent, REPLACED_FOLDER_NAME);
  if (!replaced) return replaced.error();
  Result<void, IoError> looked;
  // Carried files are moved only once every item is in: an item still staged has none out.
  if (replaced.value()) {
    FolderChain live(at.live);
    FolderChain old_items(*replaced.value());
    for (auto path = record.carried.rbegin(); path != record.carried.rend(); ++path) {
      if (exists_at(staging, path->front(), looked)) continue;
      if (!looked) return looked;
      auto from = parent_in(live, *path, false);
      if (!from) return from.error();
      if (!from.value() || !exists_at(*from.value(), path->back(), looked)) {
        if (!looked) return looked;
        continue;
      }
      // The folders it was carried out of are still there among the old items.
      auto to = parent_in(old_items, *path, false);
      if (!to) return to.error();
      if (!to.value()) return IoError::from_os(ENOENT);
      auto moved = move(options, RestorePoint::item_put_back, join(*path), *from.value(), *to.value(), path->back());
      if (!moved) return moved;
    }
  }
  for (auto name = record.items.rbegin(); name != record.items.rend(); ++name) {
    if (!exists_at(staging, *name, looked)) {
      if (!looked) return looked;
      if (exists_at(at.live, *name, looked)) {
        auto moved = move(options, RestorePoint::item_put_back, *name, at.live, staging, *name);
        if (!moved) return moved;
      }
      if (!looked) return looked;
    }
    if (replaced.value() && exists_at(*replaced.value(), *name, looked)) {
      auto moved = move(options, RestorePoint::item_put_back, *name, *replaced.value(), at.live, *name);
      if (!moved) return moved;
    }
    if (!looked) return looked;
  }
  return {};
}

// After a swap brought wholly one way: the server folder's file system synced, the replaced
// folder renamed to the discarded folder and the record removed, that removal synced. What the
// staging and discarded folders hold is then only garbage, left to the caller.
Result<void, IoError> end_swap(const SwapFolders& at, const RestoreOptions& options) {
  // Renames are durable once their file system is synced: nothing is set aside as garbage first.
  if (auto synced = platform::sync_file_system(at.live); !synced) return synced;
  Result<void, IoError> looked;
  if (exists_at(at.parent, REPLACED_FOLDER_NAME, looked)) {
    if (auto fault = fault_at(options, RestorePoint::swap_ending, REPLACED_FOLDER_NAME)) return *fault;
    auto renamed = platform::rename_at(at.parent, REPLACED_FOLDER_NAME, at.parent, DISCARDED_FOLDER_NAME, false);
    if (!renamed && renamed.error().os_code() == EEXIST) {
      // Garbage of an earlier restore that was never deleted.
      if (auto removed = platform::remove_tree_at(at.parent, DISCARDED_FOLDER_NAME); !removed) return removed;
      renamed = platform::rename_at(at.parent, REPLACED_FOLDER_NAME, at.parent, DISCARDED_FOLDER_NAME, false);
    }
    if (!renamed) return renamed;
  }
  if (!looked) return looked;
  if (auto fault = fault_at(options, RestorePoint::swap_ending, SWAP_RECORD_NAME)) return *fault;
  if (auto removed = platform::remove_file_at(at.parent, SWAP_RECORD_NAME); !removed) return removed;
  // Once the record is gone no one settles the swap again: that must not be lost either.
  return at.parent.sync();
}

// Before anything is moved the swap's record is on disk, so that an end of the program at any
// point of it is settled by the next run.
Result<void, IoError> begin_swap(const RestorePlan& plan, const SwapRecord& record, ConsistencyControl& control,
                                 const RestoreOptions& options) {
  // The snapshot's manifest is written without a sync of its own; the sync after the unpacking
  // covered it unless the backups folder is on another file system.
  if (!plan.beside_backups) {
    if (auto synced = platform::sync_file_system(plan.backups); !synced) return synced;
  }
  // The server may have been started while the archive was unpacked.
  bool running = control.is_active();
  if (fault_at(options, RestorePoint::before_swap)) running = true;
  if (running) return still_running();
  // The replaced folder is the swap's own.
  auto replaced = platform::entry_kind_at(plan.parent(), REPLACED_FOLDER_NAME);
  if (!replaced) return replaced.error();
  if (replaced.value()) return IoError::from_os(EEXIST);
  if (auto written = write_swap_record(plan.parent(), record); !written) return written;
  if (auto fault = fault_at(options, RestorePoint::swap_recorded)) {
    (void)platform::remove_file_at(plan.parent(), SWAP_RECORD_NAME);
    return *fault;
  }
  return {};
}

}  // namespace

Result<void, SwapFailure> swap_into_place(const RestorePlan& plan, const SwapRecord& record,
                                          ConsistencyControl& control, const RestoreOptions& options) {
  if (auto begun = begin_swap(plan, record, control, options); !begun) {
    plan.remove_staging();
    return SwapFailure{BackupError::io(begun.error())};
  }
  const SwapFolders at{plan.live, plan.parent(), &plan.staging};
  auto swapped = swap_forward(at, record, options);
  if (swapped) swapped = end_swap(at, options);
  if (swapped) return {};
  SwapFailure failure{BackupError::io(swapped.error())};
  auto undone = swap_back(at, record, options);
  if (undone) undone = end_swap(at, options);
  if (undone) {
    (void)platform::remove_tree_at(plan.parent(), DISCARDED_FOLDER_NAME);
    plan.remove_staging();
  } else {
    // What could not be put back stays where it is, the old items in the replaced folder,
    // and the record with it: the next open of the folder settles the swap.
    log::error(kRestoreTarget, "could not put the server folder back after a failed restore",
               {{"error", undone.error().message()}});
    failure.server_modified = true;
  }
  return failure;
}

// Deleting a tree costs about as much as writing it on a busy disk, so the caller may have it
// done after the answer (still holding the folder); in the server folder, where the server
// would find it, it happens now. Cut short, it is swept when the server is next opened.
void discard_replaced(const RestorePlan& plan, const RestoreOptions& options) {
  auto parent_copy = plan.parent().duplicate();
  auto discard = [folder = std::make_shared<Result<Folder, IoError>>(std::move(parent_copy))] {
    if (*folder) (void)platform::remove_tree_at(folder->value(), DISCARDED_FOLDER_NAME);
  };
  if (options.discard_later && plan.beside_backups) {
    options.discard_later(std::move(discard));
  } else {
    discard();
  }
}

}  // namespace varn::backup::detail

namespace varn::backup {

namespace {

// Where a swap's folders and record may lie: beside the backups, then in the server folder.
template <class Visit>
void each_swap_place(const platform::Folder& live, const std::filesystem::path& backups_folder, Visit visit) {
  if (auto beside = detail::open_no_link_folder(backups_folder)) visit(beside.value());
  visit(live);
}

}  // namespace

bool has_interrupted_restore(const std::filesystem::path& server_folder, const std::filesystem::path& backups_folder) {
  auto live = platform::Folder::open(server_folder);
  if (!live) return false;
  bool found = false;
  each_swap_place(live.value(), backups_folder, [&](const platform::Folder& parent) {
    auto kind = platform::entry_kind_at(parent, SWAP_RECORD_NAME);
    found = found || !kind || kind.value().has_value();
  });
  return found;
}

std::optional<BackupError> standing_restore(const std::filesystem::path& server_folder,
                                            const std::filesystem::path& backups_folder) {
  auto live = platform::Folder::open(server_folder);
  if (!live) return std::nullopt;
  std::optional<BackupError> standing;
  auto look = [&](const platform::Folder& parent, const std::filesystem::path& where) {
    if (standing) return;
    auto record = detail::read_swap_record(parent);
    if (record && !record.value()) return;
    std::filesystem::path path = (where / SWAP_RECORD_NAME).lexically_normal();
    if (auto inside = path.lexically_relative(server_folder.lexically_normal());
        !inside.empty() && *inside.begin() != "..")
      path = inside;
    standing = record ? BackupError::restore_unsettled(path) : BackupError::restore_record_unreadable(path);
  };
  if (auto beside = detail::open_no_link_folder(backups_folder)) look(beside.value(), backups_folder);
  look(live.value(), server_folder);
  return standing;
}

namespace {

std::string_view settled_message(SwapSettled settled) {
  switch (settled) {
    case SwapSettled::finished:
      return "finished a restore that was cut short";
    case SwapSettled::put_back:
      return "put back a restore that was cut short and could not be finished";
    case SwapSettled::unsettled:
      return "a restore that was cut short could be neither finished nor put back";
  }
  return {};
}

}  // namespace

std::vector<InterruptedRestore> recover_interrupted_restores(const std::filesystem::path& server_folder,
                                                             const std::filesystem::path& backups_folder,
                                                             const RestoreOptions& options) {
  std::vector<InterruptedRestore> out;
  auto live = platform::Folder::open(server_folder);
  if (!live) return out;
  each_swap_place(live.value(), backups_folder, [&](const platform::Folder& parent) {
    auto record = detail::read_swap_record(parent);
    if (record && !record.value()) return;
    InterruptedRestore settled;
    if (!record) {
      settled.settled = SwapSettled::unsettled;
      settled.error = record.error();
    } else {
      const detail::SwapRecord& swap = *record.value();
      const detail::SwapFolders at{live.value(), parent};
      settled.label = swap.label;
      // Finished when it can be: that is what was asked for, and everything staged was checked
      // and synced before the record was written.
      auto forward = detail::swap_forward(at, swap, options);
      if (forward) forward = detail::end_swap(at, options);
      if (!forward) {
        settled.error = forward.error();
        auto back = detail::swap_back(at, swap, options);
        if (back) back = detail::end_swap(at, options);
        settled.settled = back ? SwapSettled::put_back : SwapSettled::unsettled;
      }
    }
    const std::string why = settled.error ? settled.error->message() : std::string();
    const std::string_view message = settled_message(settled.settled);
    log::emit(settled.settled == SwapSettled::unsettled ? log::Level::error : log::Level::warn, detail::kRestoreTarget,
              message, {{"folder", server_folder}, {"backup", settled.label}, {"error", why}});
    out.push_back(std::move(settled));
  });
  return out;
}

}  // namespace varn::backup
