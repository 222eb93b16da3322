/*
 * Checks how a folder of backups is listed, searched, pruned, swept and deleted from, working on
 * real files in a temporary folder that each test makes for itself. Backups are planted by hand as
 * a manifest and an archive sharing a stem, so a test can leave out, rename or replace either
 * half. Scanning is the common ground: what it reports decides what the lookups find, and the
 * pruning tests use it to see what is left. Log output is captured where a warning or a removal
 * notice is part of the expected behaviour. The last two tests need no folder and pin the exact
 * text of ids and errors.
 */
#include "varn/backup/folder.hpp"

#include "varn/backup/create.hpp"
#include "varn/log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/backup_fixture.hpp"

namespace fs = std::filesystem;
namespace bt = varn::backup::testing;
using varn::backup::Backup;
using varn::backup::BackupError;
using varn::backup::BackupReason;
using ::testing::ElementsAre;

namespace {

// Writes a backup's two files by hand: a manifest named `stem`.json and an archive `stem`.zip.
void plant(const fs::path& folder, const std::string& stem, const std::string& id, std::uint64_t created_ms,
           BackupReason reason = BackupReason::Manual, bool with_archive = true) {
  // The checksum is a dummy and the archive is plain text, not a real zip. That is enough here
  // because listing, finding, pruning and deleting succeed without opening the archive or
  // comparing its digest.
  Backup b;
  b.id = id;
  b.label = "label of " + id;
  b.createdMs = created_ms;
  b.sha256 = "00";
  b.reason = reason;
  bt::write_file(folder / (stem + ".json"), *varn::backup::write_manifest(b));
  if (with_archive) bt::write_file(folder / (stem + ".zip"), "zip of " + id);
}

// Keeps the order of the input, so comparing the result with a list of ids also checks the order.
std::vector<std::string> ids(const std::vector<Backup>& backups) {
  std::vector<std::string> out;
  for (const Backup& b : backups) out.push_back(b.id);
  return out;
}

// Dereferences the scan's result unchecked, so use it only on folders whose scan is expected to
// succeed.
std::vector<std::string> listed(const fs::path& folder) { return ids(*varn::backup::scan_backups(folder)); }

}  // namespace

// A folder that does not exist is an ordinary empty state: the scan succeeds with an empty list
// and the sweep reports 0 removals. Only asking for a particular id is an error, and it is
// NotFound rather than Io.
TEST(BackupsFolder, AServerWithoutABackupsFolderHasNoBackups) {
  bt::TempFolder server;
  fs::path backups = server / "backups";
  EXPECT_TRUE(varn::backup::scan_backups(backups)->empty());
  auto found = varn::backup::find_backup(backups, "backup-1-000");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().kind(), BackupError::Kind::NotFound);
  EXPECT_EQ(varn::backup::fmt_backup_error(found.error()), "no backup with id backup-1-000");
  EXPECT_EQ(varn::backup::remove_interrupted(backups), 0u);
}

// Needs a case-sensitive file system, since "a.json" and "A.json" must be two files. Only the last
// extension is cut off, so "a.b.json" pairs with "a.b.zip".
TEST(BackupsFolder, PairsManifestsWithArchivesByFileNameOnly) {
  bt::TempFolder dir;
  fs::path f = dir.path();
  plant(f, "a", "backup-1-000", 1000);
  plant(f, "a.b", "backup-2-000", 2000);
  // Planted without an archive just to get a valid manifest to copy to "A.JSON". Its date of 9000
  // would put it first in the list if the upper-case extension were accepted.
  plant(f, "A", "backup-9-000", 9000, BackupReason::Manual, false);
  bt::write_file(f / "A.JSON", bt::read_file(f / "A.json"));
  bt::write_file(f / "A.zip", "x");  // beside A.JSON, which is no manifest
  fs::remove(f / "A.json");
  // Holds the same id as "a.json", as does ".json" below, so accepting either one would show up as
  // a second backup-1-000 in the list.
  bt::write_file(f / "c.Json", bt::read_file(f / "a.json"));
  bt::write_file(f / "c.zip", "x");
  bt::write_file(f / ".json", bt::read_file(f / "a.json"));
  bt::write_file(f / ".zip", "x");
  auto found = varn::backup::find_backup(f, "backup-1-000");
  ASSERT_TRUE(found.ok());
  // The manifest written by plant was given no archive path, so this one comes from the manifest's
  // own file name.
  EXPECT_EQ(found->archive_path, f / "a.zip");
  EXPECT_EQ(listed(f), (std::vector<std::string>{"backup-2-000", "backup-1-000"}));
  EXPECT_EQ(varn::backup::find_backup(f, "backup-2-000")->archive_path, f / "a.b.zip");

  ASSERT_TRUE(varn::backup::delete_backup_files(*found).ok());
  EXPECT_FALSE(fs::exists(f / "a.json"));
  EXPECT_FALSE(fs::exists(f / "a.zip"));
}

// Only a regular file counts as the archive: a missing one, a directory and a symbolic link each
// leave the manifest unlisted, without a warning.
TEST(BackupsFolder, AManifestWithoutARegularArchiveIsNotListedAndAnUnreadableOneIsWarnedEachTime) {
  bt::TempFolder dir;
  fs::path f = dir.path();
  plant(f, "missing", "backup-1-000", 1000, BackupReason::Manual, false);
  plant(f, "folder", "backup-2-000", 2000, BackupReason::Manual, false);
  fs::create_directory(f / "folder.zip");
  plant(f, "linked", "backup-3-000", 3000, BackupReason::Manual, false);
  bt::write_file(dir / "elsewhere.zip", "outside");
  // The link's target is a regular file that exists, so backup-3-000 stays unlisted only if the
  // check looks at the link itself instead of following it.
  fs::create_symlink(dir / "elsewhere.zip", f / "linked.zip");
  plant(f, "ok", "backup-4-000", 4000);
  bt::write_file(f / "broken.json", "{not json");
  bt::write_file(f / "broken.zip", "x");
  fs::create_directory(f / "dir.json");

  varn::log::Capture log;
  EXPECT_EQ(listed(f), (std::vector<std::string>{"backup-4-000"}));
  EXPECT_EQ(listed(f), (std::vector<std::string>{"backup-4-000"}));
  // Two scans give two warnings, both for "broken.json": the scan does not remember what it has
  // already reported. The total of two events below shows that "dir.json" and the manifests
  // without a usable archive are passed over silently.
  auto warnings = log.find("unreadable backup metadata");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, varn::log::Level::warn);
  EXPECT_EQ(*warnings[0].field("path"), (f / "broken.json").string());
  EXPECT_EQ(log.events().size(), 2u);
}

// Order comes from the created time in the manifest: 5000, 3000, 1000. The ids also show that a
// listed backup need not have an id of the backup-seconds-milliseconds form.
TEST(BackupsFolder, ListsNewestFirstWhateverTheNames) {
  bt::TempFolder dir;
  plant(dir.path(), "z", "old", 1000);
  plant(dir.path(), "a", "new", 5000);
  plant(dir.path(), "m", "middle", 3000);
  EXPECT_EQ(listed(dir.path()), (std::vector<std::string>{"new", "middle", "old"}));
}

// Both the scan and the sweep must refuse the link. If the sweep followed it, it would delete
// "x.part" in a folder outside the one it was given.
TEST(BackupsFolder, ABackupsFolderThatIsALinkIsNotUsed) {
  bt::TempFolder dir;
  fs::create_directory(dir / "real");
  plant(dir / "real", "a", "backup-1-000", 1000);
  fs::create_directory_symlink(dir / "real", dir / "backups");
  EXPECT_TRUE(varn::backup::scan_backups(dir / "backups")->empty());
  bt::write_file(dir / "real" / "x.part", "x");
  EXPECT_EQ(varn::backup::remove_interrupted(dir / "backups"), 0u);
  EXPECT_TRUE(fs::exists(dir / "real" / "x.part"));
}

// Scheduled backups and safety snapshots are counted separately, each against the same keep count.
// With 4 scheduled, 2 snapshots and keep 2, s4 and s3 stay, s2 and s1 go, and both snapshots stay.
// Manual backups are not counted at all, so even keep 0 leaves them.
TEST(BackupsFolder, RetentionKeepsTheNewestOfEachAutomaticReasonAndNeverAManualBackup) {
  struct Case {
    int scheduled, snapshots, manual;
    std::uint64_t keep;
    // Compared without sorting: scheduled ones come first, then snapshots, each newest first.
    std::vector<std::string> deleted;
  } cases[] = {
      {4, 2, 5, 2, {"s2", "s1"}},
      {2, 2, 1, 2, {}},
      {3, 3, 2, 0, {"s3", "s2", "s1", "p3", "p2", "p1"}},
      {1, 4, 0, 1, {"p3", "p2", "p1"}},
  };
  for (const Case& c : cases) {
    bt::TempFolder dir;
    // Shared by the three loops, so dates keep rising: with 4 scheduled backups, s1 to s4 get
    // 10000 to 10030 and p1 gets 10040. Within a reason, a higher number is therefore always
    // newer.
    std::uint64_t t = 1000;
    for (int i = 1; i <= c.scheduled; ++i)
      plant(dir.path(), "s" + std::to_string(i), "s" + std::to_string(i), t++ * 10, BackupReason::Scheduled);
    for (int i = 1; i <= c.snapshots; ++i)
      plant(dir.path(), "p" + std::to_string(i), "p" + std::to_string(i), t++ * 10, BackupReason::SafetySnapshot);
    for (int i = 1; i <= c.manual; ++i)
      plant(dir.path(), "m" + std::to_string(i), "m" + std::to_string(i), t++ * 10, BackupReason::Manual);
    varn::log::Capture log;
    auto deleted = varn::backup::prune_backups(dir.path(), c.keep);
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(ids(*deleted), c.deleted) << c.keep;
    EXPECT_EQ(log.find("pruned an old backup").size(), c.deleted.size());
    for (const std::string& id : c.deleted) {
      EXPECT_FALSE(fs::exists(dir / (id + ".zip")));
      EXPECT_FALSE(fs::exists(dir / (id + ".json")));
    }
    // Catches deletions that were not reported: in the first case 11 planted less 2 deleted must
    // leave 9 listed.
    EXPECT_EQ(listed(dir.path()).size(),
              static_cast<std::size_t>(c.scheduled + c.snapshots + c.manual) - c.deleted.size());
  }
  // A single deletion, so the fields of its log entry can be checked without depending on the
  // order of several.
  bt::TempFolder dir;
  plant(dir.path(), "s1", "s1", 10, BackupReason::Scheduled);
  plant(dir.path(), "s2", "s2", 20, BackupReason::Scheduled);
  varn::log::Capture log;
  ASSERT_TRUE(varn::backup::prune_backups(dir.path(), 1).ok());
  auto pruned = log.find("pruned an old backup");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(*pruned[0].field("backup"), "s1");
  EXPECT_EQ(*pruned[0].field("reason"), "Scheduled");
}

// The run's own backup survives whatever its date or the keep count, and takes one of the kept
// places. Backups dated after the run's clock rank below it but still by date among themselves:
// with the clock at 2000 and keep 2, "new" takes one place, b (9000) the other, and a (8000) is
// deleted.
TEST(BackupsFolder, RetentionNeverDeletesTheBackupJustMadeAndRanksLaterDatesBelowIt) {
  // Each case: what the folder holds (stem, createdMs, reason), the run's own archive and clock,
  // the keep count, and what is deleted.
  struct Planted {
    // Serves as both the file stem and the id, so the ids in the deleted list also name the files.
    const char* stem;
    std::uint64_t created_ms;
    BackupReason reason;
  };
  struct Case {
    const char* what;
    std::vector<Planted> planted;
    const char* made;
    std::uint64_t now_ms;
    std::uint64_t keep;
    // Must be written in alphabetical order, because the result is sorted before the comparison.
    std::vector<std::string> deleted;
  } cases[] = {
      {"a planted manifest dated in the future",
       {{"old", 1000, BackupReason::Scheduled},
        {"planted", 9'999'999, BackupReason::Scheduled},
        {"new", 5000, BackupReason::Scheduled}},
       "new",
       5000,
       1,
       {"old", "planted"}},
      {"the clock set back: every earlier backup is dated later than the new one",
       {{"a", 8000, BackupReason::Scheduled},
        {"b", 9000, BackupReason::Scheduled},
        {"new", 2000, BackupReason::Scheduled}},
       "new",
       2000,
       2,
       {"a"}},
      {"a count of zero still keeps the new one",
       {{"old", 1000, BackupReason::Scheduled}, {"new", 2000, BackupReason::Scheduled}},
       "new",
       2000,
       0,
       {"old"}},
      {"a safety snapshot made by the run",
       {{"p1", 1000, BackupReason::SafetySnapshot},
        {"p2", 99'000, BackupReason::SafetySnapshot},
        {"snap", 3000, BackupReason::SafetySnapshot}},
       "snap",
       3000,
       1,
       {"p1", "p2"}},
  };
  for (const Case& c : cases) {
    bt::TempFolder dir;
    for (const Planted& p : c.planted) plant(dir.path(), p.stem, p.stem, p.created_ms, p.reason);
    // The run's backup is identified by the path of its archive, not by its id.
    varn::backup::PruneRun run{dir / (std::string(c.made) + ".zip"), c.now_ms};
    auto deleted = varn::backup::prune_backups(dir.path(), c.keep, run);
    ASSERT_TRUE(deleted.ok()) << c.what;
    auto got = ids(*deleted);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.deleted) << c.what;
    EXPECT_TRUE(fs::exists(dir / (std::string(c.made) + ".zip"))) << c.what;
    EXPECT_TRUE(fs::exists(dir / (std::string(c.made) + ".json"))) << c.what;
  }
}

// s2 can stay listed only if its manifest survives the failed removal of its archive. Deleting the
// manifest first would leave an archive that no listing shows.
TEST(BackupsFolder, AnArchiveThatCannotBeDeletedKeepsItsBackupListedAndPruningGoesOn) {
  bt::TempFolder dir;
  fs::path f = dir.path();
  plant(f, "s1", "s1", 10, BackupReason::Scheduled);
  plant(f, "s2", "s2", 20, BackupReason::Scheduled);
  plant(f, "s3", "s3", 30, BackupReason::Scheduled);
  bt::write_file(dir / "cover", "mounted over s2.zip");
  // A file with something mounted on it cannot be removed: the stand-in for one held open elsewhere.
  std::string out = bt::in_private_mounts(
      [&] {
        // Both paths must exist before a bind mount, which is why the cover file and s2.zip are
        // written beforehand.
        if (mount((dir / "cover").c_str(), (f / "s2.zip").c_str(), nullptr, MS_BIND, nullptr) != 0) {
          return std::string("bind: ") + std::strerror(errno);
        }
        return std::string();
      },
      [&] {
        varn::log::Capture log;
        auto deleted = varn::backup::prune_backups(f, 0);
        // The findings are packed into one string because that is all this lambda hands back to
        // the test.
        std::string result = deleted ? "deleted:" : "failed";
        for (const Backup& b : *deleted) result += " " + b.id;
        auto warned = log.find("could not prune");
        result += warned.size() == 1 ? " warned:" + *warned[0].field("backup")
                                     : " warnings:" + std::to_string(warned.size());
        result += " listed:";
        for (const std::string& id : listed(f)) result += " " + id;
        return result;
      });
  ASSERT_FALSE(out.starts_with("(")) << out;
  // With keep 0 the order tried is s3, s2, s1, so s1 being deleted shows that the failure on s2
  // did not end the run.
  EXPECT_EQ(out, "deleted: s3 s1 warned:s2 listed: s2");
}

// A missing manifest does not stop a deletion, but a missing archive is reported as an Io error,
// and the leftover manifest is removed all the same.
TEST(BackupsFolder, DeletingWorksFromTheArchiveAndTellsWhenItIsGone) {
  bt::TempFolder dir;
  plant(dir.path(), "a", "a", 10);
  plant(dir.path(), "b", "b", 20);
  // Both are looked up while their files are complete, since a backup lacking either half can no
  // longer be found.
  Backup a = *varn::backup::find_backup(dir.path(), "a");
  Backup b = *varn::backup::find_backup(dir.path(), "b");
  fs::remove(dir / "a.json");
  EXPECT_TRUE(varn::backup::delete_backup_files(a).ok());
  EXPECT_FALSE(fs::exists(dir / "a.zip"));
  fs::remove(dir / "b.zip");
  auto gone = varn::backup::delete_backup_files(b);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind(), BackupError::Kind::Io);
  EXPECT_FALSE(fs::exists(dir / "b.json"));
}

// Four files go: the two ending in lower-case ".part" directly in the folder, and the two hidden
// ".tmp" files built around a backup id. Directories stay whatever their name, and subfolders are
// not searched.
TEST(BackupsFolder, TheSweepRemovesInterruptedArchivesAndUnfinishedWritesOnly) {
  bt::TempFolder dir;
  fs::path f = dir.path();
  for (const char* name :
       {"backup-1-000.part", "x.part", "x.PART", "x.zip", "x.json", "sub/z.part",
        ".backup-2-000.zip.0123456789abcdef.tmp", ".backup-2-000.json.fedcba9876543210.tmp", ".x.zip.0123.tmp",
        "notes.tmp", "backup-3-000.zip", "backup-4-000.zip", "backup-4-000.json", "backup-5.zip"}) {
    bt::write_file(f / name, "x");
  }
  fs::create_directory(f / "y.part");
  fs::create_directory(f / ".restore-staging");
  varn::log::Capture log;
  // An archive named as a backup without a manifest stays: copied back by the user, it is theirs.
  EXPECT_EQ(varn::backup::remove_interrupted(f), 4u);
  EXPECT_THAT(bt::names_in(f), ElementsAre(".restore-staging", ".x.zip.0123.tmp", "backup-3-000.zip",
                                           "backup-4-000.json", "backup-4-000.zip", "backup-5.zip", "notes.tmp", "sub",
                                           "x.PART", "x.json", "x.zip", "y.part"));
  EXPECT_TRUE(fs::exists(f / "sub" / "z.part"));
  EXPECT_EQ(log.find("removed an interrupted backup").size(), 4u);
}

// The milliseconds are padded to three digits, so 5 gives "0-005", while the seconds are not
// padded.
TEST(BackupsFolder, IdsCarryWholeSecondsAndThreeDigitsOfMilliseconds) {
  EXPECT_EQ(varn::backup::backup_id(0), "backup-0-000");
  EXPECT_EQ(varn::backup::backup_id(5), "backup-0-005");
  EXPECT_EQ(varn::backup::backup_id(1000), "backup-1-000");
  EXPECT_EQ(varn::backup::backup_id(1'700'000'000'123), "backup-1700000000-123");
  // And every id made is one the sweep takes for a backup's, and nothing else is.
  for (std::uint64_t ms : {0ull, 5ull, 1'700'000'000'123ull})
    EXPECT_TRUE(varn::backup::is_backup_id(varn::backup::backup_id(ms)));
  // In turn: no digits, two and four digits of milliseconds, empty seconds, seconds that are not a
  // number, and no prefix.
  for (const char* other : {"backup-", "backup-1-12", "backup-1-1234", "backup--123", "backup-x-123", "planted"}) {
    EXPECT_FALSE(varn::backup::is_backup_id(other)) << other;
  }
}

TEST(BackupsFolder, ErrorTextsAreShortLowerCaseSentences) {
  using varn::backup::fmt_backup_error;
  EXPECT_EQ(fmt_backup_error(BackupError::not_a_server_directory("/srv/mc")), "/srv/mc is not a server directory");
  EXPECT_EQ(fmt_backup_error(BackupError::damaged("x")), "the backup archive is damaged: x");
  EXPECT_EQ(fmt_backup_error(BackupError::checksum_mismatch()),
            "this backup does not match its recorded checksum and may be corrupt");
  EXPECT_EQ(fmt_backup_error(BackupError::unsafe_path()),
            "the archive contains an entry that would write outside the server folder");
  // One byte short, the smallest shortfall there is, so both numbers must be printed exactly,
  // without rounding.
  EXPECT_EQ(fmt_backup_error(BackupError::not_enough_space(68'008'864, 68'008'863)),
            "needs about 68008864 bytes of free space but only 68008863 are available");
  EXPECT_EQ(fmt_backup_error(BackupError::snapshot_failed("t")),
            "the safety snapshot could not be created, so the restore was not started: t");
  // The system's own text is passed through with its capital letter. The number 28 is ENOSPC on
  // Linux, so this expectation is tied to that platform.
  EXPECT_EQ(fmt_backup_error(BackupError::io(varn::platform::IoError::from_os(ENOSPC))),
            "No space left on device (os error 28)");
}
