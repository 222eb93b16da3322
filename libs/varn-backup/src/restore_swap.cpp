// The swap of a restore as a transaction that survives the end of the program. Before its first
// rename the swap writes a record of itself beside the staging folder and syncs it; the record
// lists what goes where, so whoever meets it next can bring the folder wholly to the new state
// (or, failing that before the commit point, wholly back) from the record and what is on disk.
// Each step looks at the disk first and skips what is done, so a run cut short at any point, or
// left by a failure, is finished by the next.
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

// One run of a swap over its folders: what it moves, and how many of its renames into or out of
// the server folder it has not undone (none left: the folder is as this run found it).
struct SwapRun {
  const SwapFolders& at;
  const SwapRecord& record;
  const RestoreOptions& options;
  std::int64_t outstanding = 0;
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

// A rename into or out of the server folder; `undoing` when it takes back one made before.
Result<void, IoError> move(SwapRun& run, RestorePoint point, std::string_view what, const Folder& from,
                           const Folder& to, std::string_view name, bool undoing = false) {
  if (auto fault = fault_at(run.options, point, what)) return *fault;
  auto renamed = platform::rename_at(from, name, to, name, false);
  if (renamed) run.outstanding += undoing ? -1 : 1;
  return renamed;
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

// Whether the swap is past its commit point: the replaced folder renamed to the discarded one.
// No discarded folder stands beside a record before that (the swap clears it before writing
// its record), so the two together mean the new items are the server folder's.
Result<bool, IoError> past_commit(const SwapFolders& at) {
  auto discarded = platform::entry_kind_at(at.parent, DISCARDED_FOLDER_NAME);
  if (!discarded) return discarded.error();
  auto replaced = platform::entry_kind_at(at.parent, REPLACED_FOLDER_NAME);
  if (!replaced) return replaced.error();
  return discarded.value().has_value() && !replaced.value().has_value();
}

IoError forged_record(std::string_view what) {
  return IoError::custom(platform::IoErrorKind::invalid_data,
                         "the record of an interrupted restore " + std::string(what));
}

// What a record names must not lead a link into the server folder, whoever wrote the record and
// the staging folder beside it: every staged item is a file or a folder, and no folder on the
// way to a carried file is a link (or a file), wherever that file now lies: staged, in place or
// set aside. Looked at before the first rename, so a record that fails moves nothing.
Result<void, IoError> check_on_disk(const SwapFolders& at, const SwapRecord& record) {
  auto staging = staging_of(at, false);
  if (!staging) return staging.error();
  auto replaced = open_if_there(at.parent, REPLACED_FOLDER_NAME);
  if (!replaced) return replaced.error();
  std::vector<const Folder*> roots{&at.live};
  if (staging.value()) {
    roots.push_back(&*staging.value());
    for (const std::string& name : record.items) {
      auto kind = platform::entry_kind_at(*staging.value(), name);
      if (!kind) return kind.error();
      if (kind.value() && *kind.value() != platform::ListedKind::regular_file &&
          *kind.value() != platform::ListedKind::folder) {
        return forged_record("stages an item that is neither a file nor a folder");
      }
    }
  }
  if (replaced.value()) roots.push_back(&*replaced.value());
  for (const Folder* root : roots) {
    FolderChain chain(*root);
    for (const Components& path : record.carried) {
      auto folder = chain.at(path, path.size() - 1, false);
      if (folder || folder.error().os_code() == ENOENT) continue;
      if (folder.error().kind() == platform::IoErrorKind::not_regular_file || folder.error().os_code() == ENOTDIR) {
        return forged_record("carries a file below a link or a file");
      }
      return folder.error();
    }
  }
  return {};
}

// Every staged item moved in (the old one of its name moved aside first), then the carried
// files moved into the new tree.
Result<void, IoError> swap_forward(SwapRun& run) {
  const SwapFolders& at = run.at;
  auto staging = staging_of(at, false);
  if (!staging) return staging.error();
  auto replaced = open_or_make(at.parent, REPLACED_FOLDER_NAME);
  if (!replaced) return replaced.error();
  Result<void, IoError> looked;
  for (const std::string& name : run.record.items) {
    // Gone from the staging folder: moved in already.
    if (!staging.value() || !exists_at(*staging.value(), name, looked)) {
      if (!looked) return looked;
      continue;
    }
    if (exists_at(at.live, name, looked)) {
      auto moved = move(run, RestorePoint::old_item_moved_aside, name, at.live, replaced.value(), name);
      if (!moved) return moved;
    }
    if (!looked) return looked;
    auto moved = move(run, RestorePoint::item_moved, name, *staging.value(), at.live, name);
    if (!moved) return moved;
  }
  FolderChain old_items(replaced.value());
  FolderChain live(at.live);
  for (const Components& path : run.record.carried) {
    auto from = parent_in(old_items, path, false);
    if (!from) return from.error();
    // Not among the old items any more: carried already.
    if (!from.value() || !exists_at(*from.value(), path.back(), looked)) {
      if (!looked) return looked;
      continue;
    }
    auto to = parent_in(live, path, true);
    if (!to) return to.error();
    auto moved = move(run, RestorePoint::file_carried_back, join(path), *from.value(), *to.value(), path.back());
    if (!moved) return moved;
  }
  return {};
}

// The commit point. The moves made durable first (renames are durable once their file system
// is synced), then the replaced folder renamed to the discarded one: from here on the new items
// are the server folder's, and a failure only goes forward.
Result<void, IoError> commit(SwapRun& run) {
  const SwapFolders& at = run.at;
  if (auto fault = fault_at(run.options, RestorePoint::swap_synced, REPLACED_FOLDER_NAME)) return *fault;
  if (auto synced = platform::sync_file_system(at.live); !synced) return synced;
  if (auto fault = fault_at(run.options, RestorePoint::swap_ending, REPLACED_FOLDER_NAME)) return *fault;
  auto renamed = platform::rename_at(at.parent, REPLACED_FOLDER_NAME, at.parent, DISCARDED_FOLDER_NAME, false);
  if (!renamed && renamed.error().os_code() == EEXIST) {
    // Garbage of an earlier restore that was never deleted.
    if (auto removed = platform::remove_tree_at(at.parent, DISCARDED_FOLDER_NAME); !removed) return removed;
    renamed = platform::rename_at(at.parent, REPLACED_FOLDER_NAME, at.parent, DISCARDED_FOLDER_NAME, false);
  }
  return renamed;
}

// The reverse: carried files back into the old items, each new item back into the staging
// folder and each old one back in its place. Never past the commit point: the old items are
// then garbage, and the new ones the only copy of the server.
Result<void, IoError> swap_back(SwapRun& run) {
  const SwapFolders& at = run.at;
  const SwapRecord& record = run.record;
  auto past = past_commit(at);
  if (!past) return past.error();
  if (past.value()) {
    return IoError::custom(platform::IoErrorKind::other, "the restore is past the point where it can be undone");
  }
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
      auto moved = move(run, RestorePoint::item_put_back, join(*path), *from.value(), *to.value(), path->back(), true);
      if (!moved) return moved;
    }
  }
  for (auto name = record.items.rbegin(); name != record.items.rend(); ++name) {
    if (!exists_at(staging, *name, looked)) {
      if (!looked) return looked;
      if (exists_at(at.live, *name, looked)) {
        auto moved = move(run, RestorePoint::item_put_back, *name, at.live, staging, *name, true);
        if (!moved) return moved;
      }
      if (!looked) return looked;
    }
    if (replaced.value() && exists_at(*replaced.value(), *name, looked)) {
      auto moved = move(run, RestorePoint::item_put_back, *name, *replaced.value(), at.live, *name, true);
      if (!moved) return moved;
    }
    if (!looked) return looked;
  }
  return {};
}

// The end of a swap brought wholly one way: the record removed (already gone counts, when an
// earlier try removed it and then failed) and that removal synced. Once the record is gone no
// one settles the swap again, so what the staging, replaced and discarded folders hold is then
// only garbage, left to the caller.
Result<void, IoError> remove_record(const SwapRun& run) {
  const SwapFolders& at = run.at;
  if (auto fault = fault_at(run.options, RestorePoint::swap_ending, SWAP_RECORD_NAME)) return *fault;
  auto removed = platform::remove_file_at(at.parent, SWAP_RECORD_NAME);
  if (!removed && removed.error().os_code() != ENOENT) return removed;
  if (auto fault = fault_at(run.options, RestorePoint::swap_synced, SWAP_RECORD_NAME)) return *fault;
  return at.parent.sync();
}

// A swap put back ends as one finished does, its moves made durable before its record goes.
Result<void, IoError> end_put_back(const SwapRun& run) {
  if (auto fault = fault_at(run.options, RestorePoint::swap_synced, REPLACED_FOLDER_NAME)) return *fault;
  if (auto synced = platform::sync_file_system(run.at.live); !synced) return synced;
  return remove_record(run);
}

// A step that may fail once on a flaky disk, tried a second time: every step of the swap looks
// at the disk first and skips what is done.
template <class Step>
Result<void, IoError> twice(Step step) {
  auto result = step();
  if (!result) result = step();
  return result;
}

// How a swap that an earlier run left was settled, with why it was not finished.
SwapSettled settle(SwapRun& run, std::optional<IoError>& why) {
  auto past = past_commit(run.at);
  if (!past) {
    why = past.error();
    return SwapSettled::unsettled;
  }
  if (!past.value()) {
    if (auto checked = check_on_disk(run.at, run.record); !checked) {
      why = checked.error();
      return SwapSettled::unsettled;
    }
    // Finished when it can be: that is what was asked for, and everything staged was checked
    // and synced before the record was written.
    auto forward = swap_forward(run);
    if (forward) forward = commit(run);
    if (!forward) {
      why = forward.error();
      auto now_past = past_commit(run.at);
      if (!now_past || !now_past.value()) {
        auto back = twice([&] { return swap_back(run); });
        if (back) back = twice([&] { return end_put_back(run); });
        if (!back) return SwapSettled::unsettled;
        (void)remove_empty_folder_at(run.at.parent, REPLACED_FOLDER_NAME);
        return SwapSettled::put_back;
      }
    }
  }
  if (auto ended = twice([&] { return remove_record(run); }); !ended) {
    if (!why) why = ended.error();
    return SwapSettled::unsettled;
  }
  why.reset();
  return SwapSettled::finished;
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
  // The replaced folder is the swap's own, and a discarded folder beside its record means the
  // commit point is passed: neither may stand before it begins.
  auto replaced = platform::entry_kind_at(plan.parent(), REPLACED_FOLDER_NAME);
  if (!replaced) return replaced.error();
  if (replaced.value()) return IoError::from_os(EEXIST);
  if (auto removed = platform::remove_tree_at(plan.parent(), DISCARDED_FOLDER_NAME); !removed) return removed;
  const SwapFolders at{plan.live, plan.parent(), &plan.staging};
  if (auto checked = check_on_disk(at, record); !checked) return checked;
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
  SwapRun run{at, record, options};
  auto forward = swap_forward(run);
  if (forward) forward = commit(run);
  auto past = forward ? Result<bool, IoError>(true) : past_commit(at);
  if (past && past.value()) {
    // Past the commit point the folder is the backup's: only the record is left to remove.
    auto ended = twice([&] { return remove_record(run); });
    if (ended) return {};
    log::error(kRestoreTarget, "a restore put every item in place but could not remove its record",
               {{"error", ended.error().message()}});
    return SwapFailure{BackupError::io(ended.error()), true};
  }
  SwapFailure failure{BackupError::io(forward.error())};
  auto undone = twice([&] { return swap_back(run); });
  if (!undone) {
    // What could not be put back stays where it is, the old items in the replaced folder,
    // and the record with it: the next open of the folder settles the swap.
    log::error(kRestoreTarget, "could not put the server folder back after a failed restore",
               {{"error", undone.error().message()}});
    failure.server_modified = run.outstanding != 0;
    return failure;
  }
  if (auto ended = twice([&] { return end_put_back(run); }); !ended) {
    // The folder is as it was; the record stays, and the next open finishes the restore.
    log::error(kRestoreTarget, "put the server folder back after a failed restore but could not remove its record",
               {{"error", ended.error().message()}});
    return failure;
  }
  (void)remove_empty_folder_at(plan.parent(), REPLACED_FOLDER_NAME);
  plan.remove_staging();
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
// Each place is given as its open folder and its path.
template <class Visit>
void each_swap_place(const platform::Folder& live, const std::filesystem::path& server_folder,
                     const std::filesystem::path& backups_folder, Visit visit) {
  if (auto beside = detail::open_no_link_folder(backups_folder)) visit(beside.value(), backups_folder);
  visit(live, server_folder);
}

}  // namespace

bool has_interrupted_restore(const std::filesystem::path& server_folder, const std::filesystem::path& backups_folder) {
  auto live = platform::Folder::open(server_folder);
  if (!live) return false;
  bool found = false;
  auto look = [&](const platform::Folder& parent, const std::filesystem::path&) {
    auto kind = platform::entry_kind_at(parent, SWAP_RECORD_NAME);
    found = found || !kind || kind.value().has_value();
  };
  each_swap_place(live.value(), server_folder, backups_folder, look);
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
  each_swap_place(live.value(), server_folder, backups_folder, look);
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
  auto settle_at = [&](const platform::Folder& parent, const std::filesystem::path&) {
    auto record = detail::read_swap_record(parent);
    if (record && !record.value()) return;
    InterruptedRestore settled;
    if (!record) {
      settled.settled = SwapSettled::unsettled;
      settled.error = record.error();
    } else {
      const detail::SwapRecord& swap = *record.value();
      const detail::SwapFolders at{live.value(), parent};
      detail::SwapRun run{at, swap, options};
      settled.label = swap.label;
      settled.settled = detail::settle(run, settled.error);
    }
    const std::string why = settled.error ? settled.error->message() : std::string();
    const std::string_view message = settled_message(settled.settled);
    log::emit(settled.settled == SwapSettled::unsettled ? log::Level::error : log::Level::warn, detail::kRestoreTarget,
              message, {{"folder", server_folder}, {"backup", settled.label}, {"error", why}});
    out.push_back(std::move(settled));
  };
  each_swap_place(live.value(), server_folder, backups_folder, settle_at);
  return out;
}

}  // namespace varn::backup
