// A restore from its start to its end: the backup and the server folder checked, the safety
// snapshot, every hostile archive refused before anything is written, the unpacking and its
// check, and what each failure says.
#include "varn/backup/restore.hpp"

#include "varn/backup/check.hpp"
#include "varn/backup/folder.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/clock.hpp"
#include "varn/platform/run_program.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_check.hpp"
#include "support/restore_fixture.hpp"
#include "varn/test_support/open_file_limit.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
namespace bt = varn::backup::testing;
namespace zt = varn::zip::testing;
using varn::backup::Backup;
using varn::backup::BackupError;
using varn::backup::BackupProgress;
using varn::backup::BackupReason;
using varn::backup::BackupStep;
using varn::backup::RestoreOptions;
using varn::backup::RestorePoint;
using varn::backup::RestoreStep;
using ::testing::ElementsAre;

using Server = bt::RestoreServer;

// The swap works on whole top-level names. Anything inside world that the backup lacks, such as
// added-since.dat, goes away, while a top-level name missing from the backup, such as ops.json,
// stays. cache/mojang.jar stays as it is now because cache is never backed up.
TEST(Restore, PutsTheBackedUpTreeBackAndLeavesWhatBackupsNeverHoldAlone) {
  Server s;
  Backup b = s.backup();
  auto before = s.live();

  bt::write_file(s.folder / "server.properties", "motd=after\n");
  fs::remove(s.folder / "world" / "level.dat");
  bt::write_file(s.folder / "world" / "added-since.dat", "gone after the restore");
  bt::write_file(s.folder / "ops.json", "kept: the backup has no such name");
  bt::write_file(s.folder / "cache" / "mojang.jar", "changed, but never in a backup");
  auto changed = s.live();

  std::vector<std::pair<RestoreStep, BackupProgress>> reports;
  varn::log::Capture log;
  auto restored = s.restore(b, s.options(), &reports);
  ASSERT_TRUE(restored.ok()) << varn::backup::fmt_backup_error(restored.error().error);

  auto after = s.live();
  // The expectation is the tree at backup time plus the two files a restore must not touch.
  // added-since.dat is left out on purpose, so a restore that merged into world instead of
  // replacing it would fail here.
  auto expected = before;
  expected["ops.json"] = "kept: the backup has no such name";
  expected["cache/mojang.jar"] = "changed, but never in a backup";
  EXPECT_EQ(after, expected);
  EXPECT_EQ(restored->files_restored, 5u);
  // These are top-level items, not files, in byte order: capitals sort before small letters, which
  // puts World2 ahead of banned-ips.json.
  EXPECT_THAT(restored->replaced, ElementsAre("World2", "banned-ips.json", "server.properties", "world"));
  EXPECT_EQ(restored->restored, b);
  const Backup& snapshot = restored->safety_snapshot;
  EXPECT_EQ(snapshot.label, "Before restoring nightly");
  EXPECT_EQ(snapshot.reason, BackupReason::SafetySnapshot);
  // The old items are gone once the restore is done.
  EXPECT_THAT(bt::names_in(s.backups), ::testing::Each(::testing::Not(::testing::StartsWith(".restore"))));
  auto complete = log.find("restore complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(*complete[0].field("backup"), b.id);
  EXPECT_EQ(*complete[0].field("snapshot"), snapshot.id);
  EXPECT_EQ(*complete[0].field("files"), "5");

  // The order of the steps, and the snapshot's own reports forwarded inside its step.
  std::vector<RestoreStep> steps;
  // Reports of one step in a row collapse into one item. A step that came back after a later one
  // would be listed twice and fail the comparison, so this checks the order as well as the set.
  for (const auto& [step, p] : reports) {
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  }
  EXPECT_THAT(steps, ElementsAre(RestoreStep::validatingBackup, RestoreStep::takingSafetySnapshot,
                                 RestoreStep::verifyingSafetySnapshot, RestoreStep::extracting,
                                 RestoreStep::verifyingRestore, RestoreStep::swappingIntoPlace));
  // The search runs from the back, so it finds the final report of the step, where done must have
  // reached total. Both count files here because this backup gives no separate folder entries to
  // the total.
  auto last_extract = std::find_if(reports.rbegin(), reports.rend(),
                                   [](const auto& r) { return r.first == RestoreStep::extracting; });
  ASSERT_NE(last_extract, reports.rend());
  EXPECT_EQ(last_extract->second.done, 5u);
  EXPECT_EQ(last_extract->second.total, 5u);
  EXPECT_EQ(last_extract->second.bytesTotal, b.uncompressedBytes);

  // The snapshot puts back the folder as it was before the restore.
  auto undone = s.restore(snapshot, s.options());
  ASSERT_TRUE(undone.ok()) << varn::backup::fmt_backup_error(undone.error().error);
  auto back = s.live();
  auto changed_expected = changed;
  EXPECT_EQ(back, changed_expected);
}

// The copy is taken between the backup and the damage, so it equals what the archive holds. An
// outside tool then compares the trees, independent of the fixture's own way of reading them.
TEST(Restore, TheRestoredTreeEqualsTheBackedUpOneForDiff) {
  Server s;
  fs::path copy = s.dir / "copy";
  Backup b = s.backup();
  fs::create_directories(copy);
  for (const char* name : {"server.properties", "world", "World2", "banned-ips.json"}) {
    fs::copy(s.folder / name, copy / name, fs::copy_options::recursive);
  }
  fs::remove_all(s.folder / "world");
  bt::write_file(s.folder / "World2" / "extra", "x");
  ASSERT_TRUE(s.restore(b, s.options()).ok());
  for (const char* name : {"server.properties", "world", "World2", "banned-ips.json"}) {
    // With -r, diff also reports a name found on one side only, so a surviving World2/extra would
    // give exit code 1 just as changed content would.
    auto r = varn::platform::run_program("/usr/bin/diff", {"-r", (copy / name).string(), (s.folder / name).string()});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.standard_output;
  }
}

TEST(Restore, RefusesEveryHostileArchiveBeforeWritingAnything) {
  std::string bomb(4 << 20, '\0');
  const std::vector<std::string> hostile = {
      "../evil.txt",
      "/abs.txt",
      "C:\\evil.txt",
      "\\\\server\\share\\evil.txt",
      "\\\\?\\C:\\evil",
      "//?/C:/evil",
      "world/../../evil.txt",
      "world\\..\\..\\evil.txt",
      "backups/x.zip",
      "Backups/",
      "libraries/evil.jar",
      "Versions/1.20.4/server.jar",
      "cache/mojang.jar",
      ".restore-staging/x",
      ".restore-replaced/world/level.dat",
      // "CON", "a:b", "trailing." and "BACKUPS\\x.json" are ordinary names on Linux: the table of
      // names that every user of the file-name rule shares restores them.
  };
  // Each name gets a server of its own, so nothing an earlier archive left behind can hide or
  // cause a result.
  for (const std::string& name : hostile) {
    Server s;
    auto before = s.live();
    // The harmless entry comes first on purpose. If names were checked one at a time while
    // unpacking, world/first.txt would already be written when the bad name turned up; all names
    // have to pass before the first write.
    Backup b = s.planted(
        {{.name = "world/first.txt", .data = "written first if unchecked"}, {.name = name, .data = "payload"}});
    auto restored = s.restore(b, s.options());
    ASSERT_FALSE(restored.ok()) << name;
    EXPECT_EQ(restored.error().error.kind(), BackupError::Kind::UnsafePath) << name;
    // The names are judged in the extracting step, after the snapshot was taken and verified. That
    // is why the error carries a snapshot although the server was not modified.
    EXPECT_EQ(restored.error().step, RestoreStep::extracting) << name;
    EXPECT_FALSE(restored.error().server_modified) << name;
    EXPECT_TRUE(restored.error().safety_snapshot.has_value()) << name;
    EXPECT_FALSE(fs::exists(s.backups / ".restore-staging")) << name;
    // The new snapshot does not show up in live(), so equality holds even though the backups
    // folder gained files. The two checks below look for the payload by name, one of them outside
    // the server folder, where this comparison may not reach.
    EXPECT_EQ(s.live(), before) << name;
    EXPECT_FALSE(fs::exists(s.dir / "evil.txt")) << name;
    EXPECT_FALSE(fs::exists(s.folder / "evil.txt")) << name;
  }
}

TEST(Restore, AnEntryGivingMoreThanItsDeclaredSizeStopsTheUnpacking) {
  Server s;
  auto before = s.live();
  // 8 << 20 is 8,388,608 bytes. The entry's header takes its size and CRC from the 100 bytes in
  // .data, while .raw supplies the stream that is really stored, so only inflating it reveals the
  // difference.
  std::string zeros(8 << 20, '\0');
  // Declares 100 bytes (with their CRC) but inflates to 8 MiB.
  Backup b = s.planted(
      {{.name = "world/bomb.dat", .data = std::string(100, '\0'), .deflate = true, .raw = zt::raw_deflate(zeros)}},
      100);
  auto restored = s.restore(b, s.options());
  // The full read of the archive in validation finds it first.
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().error.kind(), BackupError::Kind::Damaged);
  EXPECT_EQ(s.live(), before);
  EXPECT_FALSE(fs::exists(s.backups / ".restore-staging"));
}

TEST(Restore, TheSpaceCheckUsesTheArchivesOwnSizesNotTheManifests) {
  Server s;
  std::string data(3'000'000, 'd');
  // The manifest claims nothing to unpack; the archive's directory says 3,000,000 bytes.
  Backup b = s.planted({{.name = "world/data.bin", .data = data, .deflate = true}}, 0);
  // For 3,000,000 bytes the sum is 3,000,000 + 2,700,000 + 67,108,864 = 72,808,864. The middle
  // term is nine tenths of the first, and the last is a fixed 64 MiB that remains even for an
  // empty archive.
  std::uint64_t needed = varn::backup::space_needed_for_restore(3'000'000);
  EXPECT_EQ(needed, 3'000'000u + 2'700'000u + 67'108'864u);
  EXPECT_EQ(varn::backup::space_needed_for_restore(0), 67'108'864u);
  // The bound is inclusive: 72,808,864 free bytes are enough and 72,808,863 are not. The refused
  // run comes first and changes nothing, so the second can use the same server and backup.
  for (std::uint64_t available : {needed - 1, needed}) {
    RestoreOptions o = s.options();
    o.free_space = [available](const fs::path&) { return std::optional<std::uint64_t>(available); };
    auto restored = s.restore(b, o);
    if (available == needed) {
      EXPECT_TRUE(restored.ok());
    } else {
      ASSERT_FALSE(restored.ok());
      EXPECT_EQ(restored.error().error.kind(), BackupError::Kind::NotEnoughSpace);
      EXPECT_EQ(restored.error().error.needed(), needed);
      EXPECT_EQ(restored.error().error.available(), needed - 1);
      // Space is checked during validation, before the snapshot, so a refusal here has no snapshot
      // to offer.
      EXPECT_EQ(restored.error().step, RestoreStep::validatingBackup);
      EXPECT_FALSE(restored.error().safety_snapshot.has_value());
    }
  }
}

TEST(Restore, UnpacksABackslashAsPartOfTheNameAndFolderEntriesAsEmptyFolders) {
  Server s;
  // Three forms of name in one archive: backslashes that do not separate folders, a trailing slash
  // that marks a folder, and a leading ./ that is dropped, so that the third entry lands as
  // notes.txt.
  Backup b = s.planted({{.name = "world\\region\\r.1.1.mca", .data = "region"},
                        {.name = "world/empty/", .data = ""},
                        {.name = "./notes.txt", .data = "notes"}});
  std::vector<std::pair<RestoreStep, BackupProgress>> reports;
  auto restored = s.restore(b, s.options(), &reports);
  ASSERT_TRUE(restored.ok()) << varn::backup::fmt_backup_error(restored.error().error);
  EXPECT_EQ(bt::read_file(s.folder / "world\\region\\r.1.1.mca"), "region") << "one name on Linux";
  EXPECT_TRUE(fs::is_directory(s.folder / "world" / "empty"));
  EXPECT_EQ(bt::read_file(s.folder / "notes.txt"), "notes");
  EXPECT_EQ(restored->files_restored, 2u);
  // The folder entry world/empty/ counts under its top-level name, world. The backslash name is a
  // top-level item of its own and sorts after world because world is its prefix.
  EXPECT_THAT(restored->replaced, ElementsAre("notes.txt", "world", "world\\region\\r.1.1.mca"));
  auto last = std::find_if(reports.rbegin(), reports.rend(),
                           [](const auto& r) { return r.first == RestoreStep::extracting; });
  // The total counts all three entries, but done counts files only. The folder entry is created
  // without being counted, so the last report stays at 2 of 3 even on success.
  EXPECT_EQ(last->second.done, 2u);
  EXPECT_EQ(last->second.total, 3u);
}

// An empty archive takes the same path as a full one: there is no shortcut around the snapshot,
// and having nothing to swap is a success, not an error.
TEST(Restore, AnArchiveWithoutEntriesRestoresNothingButStillTakesTheSnapshot) {
  Server s;
  auto before = s.live();
  Backup b = s.planted({});
  auto restored = s.restore(b, s.options());
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored->files_restored, 0u);
  EXPECT_TRUE(restored->replaced.empty());
  EXPECT_TRUE(fs::exists(restored->safety_snapshot.archive_path));
  EXPECT_EQ(s.live(), before);
}

TEST(Restore, ALeftoverStagingFolderIsRemovedFirstAndOneThatCannotBeStopsTheRestore) {
  Server s;
  Backup b = s.backup();
  // If unpacking began on top of this leftover, stale would look like one more top-level item and
  // could be swapped into the server folder, which the check after the restore rules out.
  bt::write_file(s.backups / ".restore-staging" / "stale" / "old.dat", "from an interrupted restore");
  ASSERT_TRUE(s.restore(b, s.options()).ok());
  EXPECT_FALSE(fs::exists(s.folder / "stale"));

  bt::write_file(s.backups / ".restore-staging" / "stale" / "old.dat", "again");
  RestoreOptions o = s.options();
  // The hook is asked at named points. An IoError makes that point fail as if the system had
  // reported it, and nullopt lets the restore go on.
  o.fault = [](RestorePoint point, std::string_view) -> std::optional<varn::platform::IoError> {
    if (point == RestorePoint::staging_cleared) return varn::platform::IoError::from_os(EBUSY);
    return std::nullopt;
  };
  auto before = s.live();
  auto restored = s.restore(b, o);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().step, RestoreStep::validatingBackup);
  EXPECT_EQ(restored.error().error.kind(), BackupError::Kind::Io);
  // Clearing the staging folder belongs to validation, ahead of the snapshot, so this failure
  // costs nothing and leaves no snapshot to report.
  EXPECT_FALSE(restored.error().safety_snapshot.has_value());
  EXPECT_EQ(s.live(), before);
}

TEST(Restore, ABackupsFolderThatIsALinkRefusesTheRestoreAsSuchWithNothingChanged) {
  Server s;
  Backup b = s.backup();
  // Without this edit the live tree would already equal the backup, and a restore that wrongly
  // went ahead could pass the comparison below unnoticed.
  bt::write_file(s.folder / "world" / "level.dat", "changed since");
  fs::rename(s.backups, s.dir / "moved");
  // The link leads to the very same backups, so the archive can still be reached through it. The
  // refusal is about the link itself, not about a missing file.
  fs::create_directory_symlink(s.dir / "moved", s.backups);
  auto before = s.live();
  auto held = bt::names_in(s.dir / "moved");
  auto restored = s.restore(b, s.options());
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().error.kind(), BackupError::Kind::backups_folder_is_link);
  EXPECT_EQ(restored.error().step, RestoreStep::validatingBackup);
  EXPECT_EQ(s.live(), before);
  EXPECT_EQ(bt::names_in(s.dir / "moved"), held);
}

TEST(Restore, RefusesBeforeAnyReportWhenTheFolderIsMissingOrTheServerRuns) {
  Server s;
  Backup b = s.backup();
  auto backups_before = bt::names_in(s.backups);
  // All the calls below share this list and it is never cleared, so the single check at the end
  // proves that none of them reported a step before being refused.
  std::vector<std::pair<RestoreStep, BackupProgress>> reports;
  s.control.running = true;
  auto running = s.restore(b, s.options(), &reports);
  ASSERT_FALSE(running.ok());
  // A running server has no error kind of its own. It arrives as Io, so only the message tells it
  // apart from a disk failure.
  EXPECT_EQ(running.error().error.kind(), BackupError::Kind::Io);
  EXPECT_EQ(varn::backup::fmt_backup_error(running.error().error), "the server is still running");
  EXPECT_EQ(running.error().step, RestoreStep::validatingBackup);
  EXPECT_EQ(bt::names_in(s.backups), backups_before);
  s.control.running = false;
  s.control.active = true;  // starting or stopping counts as running here
  auto starting = s.restore(b, s.options(), &reports);
  ASSERT_FALSE(starting.ok());
  EXPECT_EQ(varn::backup::fmt_backup_error(starting.error().error), "the server is still running");
  EXPECT_EQ(bt::names_in(s.backups), backups_before);
  s.control.active = false;

  // The second path exists but is a regular file, so testing for existence alone would not be
  // enough. restore_from_backup is called directly here so that another folder can be passed.
  for (fs::path folder : {s.dir / "missing", s.folder / "server.properties"}) {
    auto r = varn::backup::restore_from_backup(
        folder, s.backups, b, s.source, s.control,
        [&](RestoreStep step, const BackupProgress& p) { reports.emplace_back(step, p); }, s.options());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error.kind(), BackupError::Kind::NotAServerDirectory);
  }
  EXPECT_TRUE(reports.empty());
}

TEST(Restore, EveryFailureSaysItsStepAndAFailedSwapPutsTheFolderBackAsItWas) {
  // Each row names one point to break and what the error must then say. Backed-up top-level names
  // are World2, banned-ips.json, new.txt, server.properties and world; breaking the move of world,
  // the last one, means the other four must be undone.
  struct Case {
    const char* what;
    RestorePoint point;
    std::string name;  // the item the fault hits; empty: any
    RestoreStep step;
    BackupError::Kind kind;
    // The expected server_modified. A failure during the swap alone does not set it, because the
    // swap is undone; it is true only in the row where the undo fails too.
    bool modified;
    // Whether the error hands out a snapshot. One that failed its check is withheld, though its
    // files stay in the backups folder.
    bool snapshot;
    bool undo_fails = false;
  } cases[] = {
      {"snapshot does not verify", RestorePoint::snapshot_checked, "", RestoreStep::verifyingSafetySnapshot,
       BackupError::Kind::SnapshotFailed, false, false},
      {"a file cannot be written", RestorePoint::file_written, "world/level.dat", RestoreStep::extracting,
       BackupError::Kind::Io, false, true},
      {"an unpacked file is missing", RestorePoint::files_checked, "world/level.dat", RestoreStep::verifyingRestore,
       BackupError::Kind::Damaged, false, true},
      {"the server was started meanwhile", RestorePoint::before_swap, "", RestoreStep::swappingIntoPlace,
       BackupError::Kind::Io, false, true},
      {"the first old item cannot be moved aside", RestorePoint::old_item_moved_aside, "",
       RestoreStep::swappingIntoPlace, BackupError::Kind::Io, false, true},
      {"the last item cannot be moved in", RestorePoint::item_moved, "world", RestoreStep::swappingIntoPlace,
       BackupError::Kind::Io, false, true},
      {"a file the snapshot lacks cannot be carried back", RestorePoint::file_carried_back, "",
       RestoreStep::swappingIntoPlace, BackupError::Kind::Io, false, true},
      {"the swap fails and cannot be undone", RestorePoint::item_moved, "world", RestoreStep::swappingIntoPlace,
       BackupError::Kind::Io, true, true, true},
  };
  for (const Case& c : cases) {
    Server s;
    // This gives the swap an item with no old counterpart. Undoing it means taking new.txt out
    // again, not putting something back, and a forgotten one would show up in the comparison with
    // before.
    bt::write_file(s.folder / "new.txt", "in the backup, gone by the restore");
    Backup b = s.backup();
    fs::remove(s.folder / "new.txt");
    // A name no archive stores as it is: the snapshot lacks it, so the swap carries it back.
    bt::write_file(s.folder / "world" / "kept-\xff.txt", "only here");
    auto before = s.live();
    std::size_t backups_before = varn::backup::scan_backups(s.backups)->size();
    RestoreOptions o = s.options();
    bool hit = false;
    o.fault = [&](RestorePoint point, std::string_view name) -> std::optional<varn::platform::IoError> {
      // This comes before the once-only test below because every attempt to put an item back has
      // to fail, not just the first.
      if (c.undo_fails && point == RestorePoint::item_put_back) return varn::platform::IoError::from_os(EIO);
      // The fault fires once, on the first match, so the cleanup and the undo that follow run
      // undisturbed. An empty name matches any item.
      if (point != c.point || hit || (!c.name.empty() && name != c.name)) return std::nullopt;
      hit = true;
      return varn::platform::IoError::from_os(EIO);
    };
    auto restored = s.restore(b, o);
    ASSERT_FALSE(restored.ok()) << c.what;
    // Proves that the planned fault was really reached and that the restore did not fail for some
    // other reason.
    EXPECT_TRUE(hit) << c.what;
    EXPECT_EQ(restored.error().step, c.step) << c.what;
    EXPECT_EQ(restored.error().error.kind(), c.kind) << c.what;
    EXPECT_EQ(restored.error().server_modified, c.modified) << c.what;
    EXPECT_EQ(restored.error().safety_snapshot.has_value(), c.snapshot) << c.what;
    if (!c.modified) {
      EXPECT_EQ(s.live(), before) << c.what;
      // Nothing of the restore is left behind.
      for (const std::string& name : bt::names_in(s.backups)) EXPECT_FALSE(name.starts_with(".restore")) << c.what;
    } else {
      // What could not be put back is kept, never deleted.
      EXPECT_TRUE(fs::exists(s.backups / ".restore-replaced" / "world" / "kept-\xff.txt")) << c.what;
    }
    // The snapshot's files survive every failure, listed or not.
    std::size_t files = 0;
    for (const std::string& name : bt::names_in(s.backups)) files += name.starts_with(".restore") ? 0 : 1;
    // A backup is two files, and the failed restore adds one snapshot. With one backup listed
    // beforehand that makes 2 * (1 + 1) = 4. Names starting with .restore are working folders and
    // are not counted.
    EXPECT_EQ(files, 2 * (backups_before + 1)) << c.what;
    if (c.snapshot) {
      // Having a snapshot in the error is not enough: its archive must still pass a full check,
      // since it is what the user would fall back on.
      EXPECT_TRUE(varn::backup::verify_backup_archive(*restored.error().safety_snapshot).ok()) << c.what;
    }
    if (c.kind == BackupError::Kind::Damaged) {
      EXPECT_EQ(varn::backup::fmt_backup_error(restored.error().error),
                "the backup archive is damaged: world/level.dat did not survive extraction");
    }
  }
}

TEST(Restore, ASnapshotThatCannotBeWrittenStopsTheRestoreWithNothingChanged) {
  Server s;
  Backup b = s.backup();
  auto before = s.live();
  RestoreOptions o = s.options();
  // This hook goes to the backup that makes the snapshot and so takes a BackupStep, unlike fault,
  // which is asked at the restore's own points.
  o.snapshot_fault = [](BackupStep step) -> std::optional<varn::platform::IoError> {
    if (step == BackupStep::archive_created) return varn::platform::IoError::from_os(ENOSPC);
    return std::nullopt;
  };
  auto restored = s.restore(b, o);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().step, RestoreStep::takingSafetySnapshot);
  // A snapshot that cannot be written and one that does not verify share this kind; the step tells
  // them apart. The system's own error is kept at the end of the message.
  EXPECT_EQ(restored.error().error.kind(), BackupError::Kind::SnapshotFailed);
  EXPECT_EQ(varn::backup::fmt_backup_error(restored.error().error),
            "the safety snapshot could not be created, so the restore was not started: No space left on device (os "
            "error 28)");
  EXPECT_FALSE(restored.error().safety_snapshot.has_value());
  EXPECT_FALSE(restored.error().server_modified);
  EXPECT_EQ(s.live(), before);
}

TEST(Restore, ABackupThatFailsItsCheckIsRefusedUnchanged) {
  Server s;
  Backup b = s.backup();
  Backup wrong = b;
  // 64 characters is the length of a SHA-256 in hex, so the value is well formed and fails only by
  // not matching. The archive on disk is intact: the check goes by the Backup that is passed in.
  wrong.sha256 = std::string(64, '0');
  auto restored = s.restore(wrong, s.options());
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().error.kind(), BackupError::Kind::ChecksumMismatch);
  EXPECT_EQ(restored.error().step, RestoreStep::validatingBackup);
}

TEST(Restore, StepsHaveTheirWireNames) {
  // The strings are written out here, so renaming an enumerator cannot quietly change what is sent
  // under that name.
  EXPECT_EQ(varn::backup::restore_step_wire_name(RestoreStep::validatingBackup), "validatingBackup");
  EXPECT_EQ(varn::backup::restore_step_wire_name(RestoreStep::swappingIntoPlace), "swappingIntoPlace");
}

TEST(Restore, ATreeAThousandLevelsDeepIsBackedUpRestoredAndReplacedUnderALimitOf256OpenFiles) {
  Server s;
  Backup shallow = s.backup("shallow");
  auto before_deep = s.live();
  // 1,000 levels with a file on each, far more folders than the process may hold open.
  std::string deep = "world";
  // Each level adds two characters, so the deepest folder is 5 + 2,000 = 2,005 characters below
  // the server folder. After the loop deep still names that folder, and the edits below use it.
  for (int i = 0; i < 1000; ++i) {
    deep += "/d";
    bt::write_file(s.folder / deep / "level.dat", "level " + std::to_string(i));
  }
  // Only the engine's work runs under the limit; the test's own look at the tree does not.
  auto limited = [](auto work) {
    varn::test_support::ScopedOpenFileLimit limit(256);
    EXPECT_TRUE(limit.held());
    return work();
  };
  Backup b = limited([&] { return s.backup("deep"); });
  // The five files of the plain fixture plus one for each of the 1,000 levels.
  EXPECT_EQ(b.fileCount, 1005u);
  bt::write_file(s.folder / deep / "level.dat", "changed since");
  bt::write_file(s.folder / deep / "added.dat", "added since");
  auto restored = limited([&] { return s.restore(b, s.options()); });
  ASSERT_TRUE(restored.ok()) << varn::backup::fmt_backup_error(restored.error().error);
  EXPECT_EQ(bt::read_file(s.folder / deep / "level.dat"), "level 999");
  EXPECT_FALSE(fs::exists(s.folder / deep / "added.dat"));
  EXPECT_THAT(bt::names_in(s.backups), ::testing::Each(::testing::Not(::testing::StartsWith(".restore"))));
  // The live tree that deep gives way to a shallow one.
  auto replaced = limited([&] { return s.restore(shallow, s.options()); });
  ASSERT_TRUE(replaced.ok()) << varn::backup::fmt_backup_error(replaced.error().error);
  EXPECT_EQ(s.live(), before_deep);
  EXPECT_THAT(bt::names_in(s.backups), ::testing::Each(::testing::Not(::testing::StartsWith(".restore"))));
}

TEST(Restore, AStagingFolderSwappedForALinkMeanwhileLeadsNothingIn) {
  Server s;
  Backup b = s.backup();
  auto before = s.live();
  // Elsewhere, a tree with every name of the backup.
  fs::path outside = s.dir / "outside";
  // Every file outside has a name that the restore writes or reads, so following the link even
  // once would either overwrite one of them or bring its text into the server folder.
  for (const auto& [path, content] : before) bt::write_file(outside / path, "from outside");
  bt::write_file(s.folder / "server.properties", "motd=changed\n");
  RestoreOptions o = s.options();
  bool swapped = false;
  // The hook never reports a fault; it only uses the moment to act in the middle of unpacking. The
  // flag keeps it to one time, as a second rename would move the link itself.
  o.fault = [&](RestorePoint point, std::string_view) -> std::optional<varn::platform::IoError> {
    if (point == RestorePoint::file_written && !swapped) {
      swapped = true;
      fs::rename(s.backups / ".restore-staging", s.backups / "moved-away");
      fs::create_directory_symlink(outside, s.backups / ".restore-staging");
    }
    return std::nullopt;
  };
  auto restored = s.restore(b, o);
  ASSERT_TRUE(swapped);
  // The restore succeeds although its staging path now leads elsewhere, so the work must go on in
  // the folder it already had open and not look the path up again.
  ASSERT_TRUE(restored.ok()) << varn::backup::fmt_backup_error(restored.error().error);
  EXPECT_EQ(s.live(), before);
  auto untouched = bt::tree_of(outside);
  // The count catches a file added or removed outside, and the loop below one that was
  // overwritten.
  EXPECT_EQ(untouched.size(), before.size());
  for (const auto& [path, content] : untouched) EXPECT_EQ(content, "from outside") << path;
}

TEST(Restore, ABackupsFolderOnAnotherFileSystemStagesOnTheServersOwn) {
  Server s;
  // The first function sets up the mounts and the second does the work. Problems come back as
  // text, and only the answer is checked, after the call.
  std::string answer = bt::in_private_mounts(
      [&] {
        // The folder has to exist before a file system can be mounted on it.
        fs::create_directories(s.backups);
        return bt::mount_tmpfs(s.backups, "64m");
      },
      [&]() -> std::string {
        // With the backups on a tmpfs, a rename from there into the server folder would cross file
        // systems, which the system refuses. Staging and the old items therefore need a place on
        // the server's side.
        Backup b = s.backup();
        auto before = s.live();
        bt::write_file(s.folder / "world" / "level.dat", "changed since");
        bt::write_file(s.folder / "world" / "added.dat", "added since");
        auto changed = s.live();
        auto restored = s.restore(b, s.options());
        if (!restored) return "restore: " + varn::backup::fmt_backup_error(restored.error().error);
        if (s.live() != before) return std::string("the restored folder differs from the backup");
        auto undone = s.restore(restored->safety_snapshot, s.options());
        if (!undone) return "snapshot: " + varn::backup::fmt_backup_error(undone.error().error);
        if (s.live() != changed) return std::string("the snapshot did not put the folder back");
        // As the working folders may lie in the server folder in this setup, the cleanup has to be
        // checked there and not in the backups folder.
        for (const std::string& name : bt::names_in(s.folder)) {
          if (name.starts_with(".restore")) return "left in the server folder: " + name;
        }
        return std::string("restored and undone");
      });
  // This has to come before the comparison: where the system does not allow a mount namespace the
  // test is skipped, not failed.
  if (answer.starts_with("(namespace:")) GTEST_SKIP() << "no mount namespace may be made here: " << answer;
  EXPECT_EQ(answer, "restored and undone");
}
