/*
 * Runs create_backup_archive on real folders and judges what it leaves: the archive, the manifest,
 * the progress reports, the log and the saving state of a scripted server. The tests lean on the
 * order of a run: the folder is walked, world saving is paused, the files are stored with a report
 * for each, saving resumes, the archive is verified, and then archive and manifest are renamed
 * into place. Progress callbacks and the request's fault hook cut into that order to change files
 * or to fail a step. A clock that moves only when told makes the ids predictable.
 */
#include "varn/backup/create.hpp"

#include "varn/backup/check.hpp"
#include "varn/backup/folder.hpp"
#include "varn/backup/restore.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/clock.hpp"
#include "varn/platform/read_only_file.hpp"
#include "varn/zip/reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fstream>

#include "archive_check.hpp"
#include "support/backup_fixture.hpp"

namespace fs = std::filesystem;
namespace bt = varn::backup::testing;
namespace zt = varn::zip::testing;
using varn::backup::Backup;
using varn::backup::BackupError;
using varn::backup::BackupPhase;
using varn::backup::BackupProgress;
using varn::backup::BackupReason;
using varn::backup::BackupReport;
using varn::backup::BackupRequest;
using varn::backup::BackupStep;
using varn::backup::Consistency;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// A server folder with a server's usual kinds of file.
struct Server : bt::ServerFolder {
  // The clock starts at this many milliseconds and stands still until a test advances it, so ids
  // and creation times can be written out in the expectations.
  Server() : ServerFolder(1'700'000'000'042) {}

  // Five files, the region file larger than the rest together. Their sizes, 24 + 2000 + 300'000 +
  // 900 + 50'000 = 352'924 bytes, recur in the sums below, so a size changed here has to be
  // changed there too.
  void typical() {
    bt::write_file(folder / "server.properties", "motd=A Minecraft Server\n");
    bt::write_file(folder / "world" / "level.dat", bt::noise(2000, 1));
    bt::write_file(folder / "world" / "region" / "r.0.0.mca", bt::noise(300'000, 2));
    bt::write_file(folder / "world" / "playerdata" / "0b5e.dat", bt::noise(900, 3));
    bt::write_file(folder / "logs" / "latest.log", std::string(50'000, 'l'));
  }

  varn::backup::BackupResult<Backup> create(const BackupRequest& r, std::vector<BackupProgress>* reports = nullptr,
                                            BackupReport* report = nullptr) {
    // The archive call needs a report to fill, so a caller that passes none gets this one, dropped
    // on return.
    BackupReport local;
    return varn::backup::create_backup_archive(
        r,
        [&](const BackupProgress& p) {
          if (reports) reports->push_back(p);
        },
        report ? *report : local);
  }
};

// Keeps only the phase of each report, so a test can pin the order and number of reports without
// their counts.
std::vector<BackupPhase> phases(const std::vector<BackupProgress>& reports) {
  std::vector<BackupPhase> out;
  for (const auto& p : reports) out.push_back(p.phase);
  return out;
}

}  // namespace

TEST(BackupCreation, ArchivesTheServerFolderAndDescribesItInItsManifest) {
  Server s;
  s.typical();
  varn::log::Capture log;
  std::vector<BackupProgress> reports;
  auto made = s.create(s.request(), &reports);
  ASSERT_TRUE(made.ok()) << varn::backup::fmt_backup_error(made.error());
  const Backup& b = *made;
  // The id splits the clock's milliseconds into seconds and a three-digit rest padded with zeros:
  // 1'700'000'000'042 becomes 1700000000 and 042.
  EXPECT_EQ(b.id, "backup-1700000000-042");
  EXPECT_EQ(b.createdMs, 1'700'000'000'042u);
  EXPECT_EQ(b.label, "nightly");
  EXPECT_EQ(b.fileCount, 5u);
  EXPECT_EQ(b.uncompressedBytes, 24u + 2000 + 300'000 + 900 + 50'000);
  EXPECT_EQ(b.consistency, Consistency::ServerStopped);
  EXPECT_EQ(b.reason, BackupReason::Manual);
  EXPECT_EQ(b.serverId, "srv-1");
  EXPECT_EQ(b.serverName, "Survival");
  EXPECT_EQ(b.varnVersion, "0.1.0-alpha");
  EXPECT_EQ(b.minecraftVersion, "1.20.4");
  EXPECT_EQ(b.platform, "paper");
  EXPECT_EQ(b.archive_path, s.backups / "backup-1700000000-042.zip");
  EXPECT_EQ(b.sizeBytes, fs::file_size(b.archive_path));
  EXPECT_EQ(b.sha256, *varn::backup::hash_file_sha256(b.archive_path));
  // The whole folder is compared, so a working file left beside the pair would fail this too.
  EXPECT_EQ(bt::names_in(s.backups),
            (std::vector<std::string>{"backup-1700000000-042.json", "backup-1700000000-042.zip"}));

  // The manifest on disk is the listing's record.
  auto listed = varn::backup::find_backup(s.backups, b.id);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, b);

  EXPECT_THAT(zt::names_of(b.archive_path), ElementsAre("logs/latest.log", "server.properties", "world/level.dat",
                                                        "world/playerdata/0b5e.dat", "world/region/r.0.0.mca"));
  EXPECT_EQ(zt::read_entry(b.archive_path, "world/region/r.0.0.mca"),
            bt::read_file(s.folder / "world/region/r.0.0.mca"));
  // Readers other than the project's own have to take the archive, since a mistake shared by its
  // writer and its reader would otherwise go unseen.
  EXPECT_TRUE(zt::unzip_accepts(b.archive_path));
  EXPECT_TRUE(zt::python_accepts(b.archive_path));
  EXPECT_TRUE(varn::backup::verify_backup_archive(b).ok());

  // Each of the five files brings one archiving report, so there are eight reports in all and
  // index 6 is the last archiving one, where done has reached total.
  EXPECT_THAT(phases(reports), ElementsAre(BackupPhase::examining, BackupPhase::savingWorld, BackupPhase::archiving,
                                           BackupPhase::archiving, BackupPhase::archiving, BackupPhase::archiving,
                                           BackupPhase::archiving, BackupPhase::verifying));
  EXPECT_EQ(reports[6], (BackupProgress{BackupPhase::archiving, 5, 5, b.uncompressedBytes, b.uncompressedBytes}));
  auto created = log.find("backup created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(*created[0].field("backup"), b.id);
  EXPECT_EQ(*created[0].field("server"), "srv-1");
  EXPECT_EQ(*created[0].field("files"), "5");
  EXPECT_EQ(*created[0].field("bytes"), std::to_string(b.sizeBytes));
  EXPECT_EQ(*created[0].field("consistency"), "ServerStopped");
}

TEST(BackupCreation, EntriesAreDeflatedUnixFiles0644From1980AndOnlyNonAsciiNamesCarryTheUtf8Flag) {
  Server s;
  bt::write_file(s.folder / "plain.txt", "abc");
  bt::write_file(s.folder / "caf\xC3\xA9.txt", "abc");
  auto made = s.create(s.request());
  ASSERT_TRUE(made.ok());
  auto entries = zt::python_entries(made->archive_path);
  ASSERT_EQ(entries.size(), 2u);
  // The fields after the name begin with the flag word, the system of origin, the mode, the date
  // and the method. 2048 is bit 11 of the flags, which marks a UTF-8 name; in the ZIP format 3
  // stands for Unix and 8 for deflate. The accented name comes first because c sorts before p.
  EXPECT_THAT(entries[0], ::testing::StartsWith("caf\xC3\xA9.txt|2048|3|100644|1980-01-01 00:00:00|8|3|"));
  EXPECT_THAT(entries[1], ::testing::StartsWith("plain.txt|0|3|100644|1980-01-01 00:00:00|8|3|"));
  std::string info = zt::zipinfo_verbose(made->archive_path);
  EXPECT_THAT(info, HasSubstr("file last modified on (DOS date/time):          1980 Jan 1 00:00:00"));
  EXPECT_THAT(info, HasSubstr("Unix file attributes (100644 octal):            -rw-r--r--"));
  EXPECT_THAT(info, HasSubstr("file system or operating system of origin:      Unix"));
}

TEST(BackupCreation, AnEmptyServerFolderGivesAnArchiveWithoutEntries) {
  Server s;
  std::vector<BackupProgress> reports;
  auto made = s.create(s.request(), &reports);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->fileCount, 0u);
  EXPECT_EQ(made->uncompressedBytes, 0u);
  EXPECT_TRUE(zt::names_of(made->archive_path).empty());
  // Without a file there is no archiving report, yet the empty archive is still verified like a
  // full one.
  EXPECT_THAT(phases(reports), ElementsAre(BackupPhase::examining, BackupPhase::savingWorld, BackupPhase::verifying));
  EXPECT_TRUE(zt::python_accepts(made->archive_path));
}

TEST(BackupCreation, LeavesOutTheExcludedTopLevelNamesInAnyCaseButNotDeeperOnes) {
  Server s;
  // The restore's own folders, which a restore working in the server folder can leave behind
  // when it is cut short, are left out too: a restore refuses an archive holding them.
  for (const char* name :
       {"Backups/old.zip", "CACHE", "Libraries/lib.jar", "versions/1.20/server.jar", "world/backups/keep.dat",
        "plugins/cache/keep.yml", "cache-not/keep.txt", ".restore-staging/world/level.dat",
        ".restore-discarded/world/level.dat", ".restore-replaced/world/level.dat", ".restore-replaced-1/keep.dat",
        "world/.restore-staging/keep.dat"}) {
    bt::write_file(s.folder / name, name);
  }
  auto made = s.create(s.request());
  ASSERT_TRUE(made.ok());
  // Reserved names count only at the root. The excluded ones are compared in lower case, so CACHE
  // and Libraries go, while the restore's own names must match exactly: .restore-replaced goes and
  // .restore-replaced-1 stays. One level down, as in world/backups, the same names are ordinary
  // folders.
  EXPECT_THAT(zt::names_of(made->archive_path),
              ElementsAre(".restore-replaced-1/keep.dat", "cache-not/keep.txt", "plugins/cache/keep.yml",
                          "world/.restore-staging/keep.dat", "world/backups/keep.dat"));
}

TEST(BackupCreation, SortsNamesComponentByComponentByTheirBytes) {
  Server s;
  bt::write_file(s.folder / "a.txt", "1");
  bt::write_file(s.folder / "B.txt", "2");
  bt::write_file(s.folder / "a" / "x", "3");
  bt::write_file(s.folder / "a-b", "4");
  auto made = s.create(s.request());
  ASSERT_TRUE(made.ok());
  // Names are compared one component at a time, so the folder a sorts before a-b, being a prefix
  // of it. Comparing whole strings would give a-b, a.txt, a/x instead, since the hyphen is 0x2D,
  // the dot 0x2E and the slash 0x2F. B is 0x42 and a is 0x61, so the capital comes first.
  EXPECT_THAT(zt::names_of(made->archive_path), ElementsAre("B.txt", "a/x", "a-b", "a.txt"));
}

TEST(BackupCreation, NeverFollowsALinkButCountsItAsLeftOutAndTakesOnlyRegularFiles) {
  Server s;
  bt::write_file(s.dir / "outside" / "secret.txt", "secret");
  bt::write_file(s.folder / "world" / "level.dat", "level");
  fs::create_directory_symlink(s.dir / "outside", s.folder / "world" / "linked-folder");
  fs::create_symlink(s.dir / "outside" / "secret.txt", s.folder / "linked-file.txt");
  // The pipe has no writer, so opening it to read could block. It is passed over without being
  // counted, which is why leftOutCount below is 2 and not 3.
  ASSERT_EQ(mkfifo((s.folder / "pipe").c_str(), 0644), 0);
  // The server folder itself may be reached through a link.
  fs::create_directory_symlink(s.folder, s.dir / "via-link");
  BackupRequest r = s.request();
  r.server_folder = s.dir / "via-link";
  varn::log::Capture log;
  auto made = s.create(r);
  ASSERT_TRUE(made.ok()) << varn::backup::fmt_backup_error(made.error());
  EXPECT_THAT(zt::names_of(made->archive_path), ElementsAre("world/level.dat"));
  auto skipped = log.find("skipping a symbolic link");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].level, varn::log::Level::debug);
  // Gathered in a set, so the order in which the walk meets the links does not matter here;
  // leftOutPaths below has to come in name order.
  std::set<std::string> paths = {*skipped[0].field("path"), *skipped[1].field("path")};
  EXPECT_EQ(paths, (std::set<std::string>{"linked-file.txt", "world/linked-folder"}));
  EXPECT_EQ(made->leftOutCount, 2u);
  EXPECT_EQ(made->leftOutLinks, 2u);
  EXPECT_THAT(made->leftOutPaths, ElementsAre("linked-file.txt", "world/linked-folder"));
}

TEST(BackupCreation, AFileThatCannotBeReadIsSkippedLoggedAndCounted) {
  Server s;
  s.typical();
  BackupRequest r = s.request();
  BackupReport report;
  varn::log::Capture log;
  std::vector<BackupProgress> reports;
  // After the walk has listed it, the file turns into a named pipe, which is never opened.
  auto made = varn::backup::create_backup_archive(
      r,
      [&](const BackupProgress& p) {
        reports.push_back(p);
        // The savingWorld report comes after the walk and before the files are read, so a change
        // made here hits a file that is already listed.
        if (p.phase == BackupPhase::savingWorld) {
          fs::remove(s.folder / "world" / "level.dat");
          mkfifo((s.folder / "world" / "level.dat").c_str(), 0644);
        }
      },
      report);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(report.skipped_files, 1u);
  EXPECT_EQ(made->fileCount, 4u);
  // The byte total is still the walk's, with the 2000 bytes of the skipped level.dat in it, while
  // fileCount covers only the 4 files stored.
  EXPECT_EQ(made->uncompressedBytes, 24u + 2000 + 300'000 + 900 + 50'000);
  // The last report is the verifying one, so the one before it closes the archiving: 4 done of the
  // 5 that were listed.
  EXPECT_EQ(reports[reports.size() - 2].done, 4u);
  EXPECT_EQ(reports[reports.size() - 2].total, 5u);
  auto warned = log.find("skipping a file that could not be read");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, varn::log::Level::warn);
  EXPECT_EQ(*warned[0].field("path"), "world/level.dat");
  EXPECT_THAT(*warned[0].field("error"), HasSubstr("named pipe"));
}

TEST(BackupCreation, AFileThatGrowsWhileTheBackupRunsIsStoredAtTheSizeTheWalkSaw) {
  Server s;
  bt::write_file(s.folder / "logs" / "latest.log", std::string(3000, 'a'));
  bt::write_file(s.folder / "world" / "big.dat", bt::noise(200'000, 7));
  // The live log and the world file grow once the walk has listed them.
  auto made = varn::backup::create_backup_archive(s.request(), [&](const BackupProgress& p) {
    if (p.phase != BackupPhase::savingWorld) return;
    // The stream is a temporary, closed at the end of its statement, so the longer file is on disk
    // before archiving starts. The entries must still hold 3000 and 200'000 bytes, without the
    // 5000 and 70'000 added here.
    std::ofstream(s.folder / "logs" / "latest.log", std::ios::app) << std::string(5000, 'z');
    std::ofstream(s.folder / "world" / "big.dat", std::ios::app) << std::string(70'000, 'z');
  });
  ASSERT_TRUE(made.ok()) << varn::backup::fmt_backup_error(made.error());
  EXPECT_EQ(zt::read_entry(made->archive_path, "logs/latest.log"), std::string(3000, 'a'));
  EXPECT_EQ(zt::read_entry(made->archive_path, "world/big.dat"), bt::noise(200'000, 7));
  EXPECT_EQ(made->fileCount, 2u);
}

TEST(BackupCreation, FilesWhoseNamesCannotBeStoredAreSkippedCountedAndNamedInTheManifest) {
  Server s;
  // On Linux a backslash and a colon are ordinary bytes of a file name, so these files can exist;
  // their names are refused because a Windows reader would take them for paths. A device name such
  // as aux.txt is no path and is stored.
  bt::write_file(s.folder / "\\lead", "a root on Windows");
  bt::write_file(s.folder / "C:", "a drive");
  bt::write_file(s.folder / "..\\up", "a way up");
  bt::write_file(s.folder / "aux.txt", "a device name on Windows only");
  bt::write_file(s.folder / "ok.txt", "fine");
  BackupReport report;
  auto made = s.create(s.request(), nullptr, &report);
  ASSERT_TRUE(made.ok());
  EXPECT_THAT(zt::names_of(made->archive_path), ElementsAre("aux.txt", "ok.txt"));
  EXPECT_EQ(report.skipped_files, 3u);
  // The list follows byte order: the dot is 0x2E, C is 0x43 and the backslash 0x5C.
  EXPECT_THAT(made->leftOutPaths, ElementsAre("..\\up", "C:", "\\lead"));
  EXPECT_EQ(made->leftOutCount, 3u);
}

TEST(BackupCreation, NamesOnlyTheFirstFewLeftOutFilesAndLinksInArchiveOrder) {
  Server s;
  // Nine refused files and the three dangling links of the next line make up the 12 counted below.
  for (int i = 0; i < 9; ++i) bt::write_file(s.folder / ("\\" + std::to_string(i)), "unstorable");
  for (const char* link : {"\\3a", "\\1a", "z-link"}) fs::create_symlink("nowhere", s.folder / link);
  auto made = s.create(s.request());
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->leftOutCount, 12u);
  EXPECT_EQ(made->leftOutLinks, 3u);
  // Links and refused files share one name order, so the link \1a falls between the files \1 and
  // \2. The list stops after five names, just before the link \3a, while leftOutCount still covers
  // all twelve.
  EXPECT_THAT(made->leftOutPaths, ElementsAre("\\0", "\\1", "\\1a", "\\2", "\\3"));
}

TEST(BackupCreation, AHugeLabelIsShortenedAtACharacterSoTheBackupIsListed) {
  Server s;
  std::string label;
  for (int i = 0; i < 600'000; ++i) label += "\u00e9";  // 1.2 MB of a two-byte letter
  auto made = s.create(s.request(label));
  ASSERT_TRUE(made.ok());
  // The letters take two bytes each and the limit falls between two of them, so the label keeps
  // the full limit.
  EXPECT_EQ(made->label, label.substr(0, varn::backup::kMaxLabelBytes));
  auto listed = varn::backup::find_backup(s.backups, made->id);
  ASSERT_TRUE(listed.ok()) << "listed like every backup";
  EXPECT_EQ(listed->label, made->label);
  auto odd = s.request(" " + label);  // the cut falls inside a letter: the whole letter goes
  s.clock.advance(std::chrono::seconds(1));
  auto shifted = s.create(odd);
  ASSERT_TRUE(shifted.ok());
  // The space shifts each letter by one byte. If the limit were 10, the cut would keep the space
  // and 9 bytes, the last of them half a letter; dropping that half leaves the space and 8 bytes,
  // which is the limit less 2.
  EXPECT_EQ(shifted->label, " " + label.substr(0, varn::backup::kMaxLabelBytes - 2));
}

TEST(BackupCreation, ChecksFreeSpaceAgainstNineTenthsOfTheListedBytesPlusTheMargin) {
  // Nine tenths of 1'000'000 is 900'000, and the margin of 67'108'864 bytes (64 MiB) brings it to
  // 68'008'864.
  EXPECT_EQ(varn::backup::space_needed_for_backup(1'000'000), 68'008'864u);
  // Nine tenths of 3 is 2.7, rounded down to 2 before the margin is added.
  EXPECT_EQ(varn::backup::space_needed_for_backup(3), 67'108'866u);
  // The sum stops at the largest value; wrapped round, it would come out small and let a restore
  // start without the room it needs.
  EXPECT_EQ(varn::backup::space_needed_for_restore(UINT64_MAX), UINT64_MAX);
  Server s;
  bt::write_file(s.folder / "world.dat", std::string(1'000'000, 'w'));
  std::vector<fs::path> asked;
  // Exactly the needed space is enough and one byte less is not, which pins the comparison at its
  // edge.
  for (std::uint64_t available : {68'008'864ull, 68'008'863ull}) {
    BackupRequest r = s.request();
    r.free_space = [&, available](const fs::path& p) {
      asked.push_back(p);
      return std::optional<std::uint64_t>(available);
    };
    s.clock.advance(std::chrono::seconds(1));
    auto made = s.create(r);
    if (available == 68'008'864ull) {
      EXPECT_TRUE(made.ok());
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().kind(), BackupError::Kind::NotEnoughSpace);
      EXPECT_EQ(made.error().needed(), 68'008'864u);
      EXPECT_EQ(made.error().available(), 68'008'863u);
    }
  }
  // Each run asks once, and about the backups folder, since that is where the archive is written.
  EXPECT_EQ(asked, (std::vector<fs::path>{s.backups, s.backups}));
  EXPECT_EQ(varn::backup::scan_backups(s.backups)->size(), 1u);
}

TEST(BackupCreation, DecidesConsistencyWithTheServerAndAlwaysResumesOnce) {
  struct Case {
    bool running;
    std::optional<std::string> flush_error, resume_error;
    Consistency consistency;
    int flushes, resumes;
  } cases[] = {
      {false, std::nullopt, std::nullopt, Consistency::ServerStopped, 0, 0},
      {true, std::nullopt, std::nullopt, Consistency::Flushed, 1, 1},
      {true, "the server did not answer in time", std::nullopt, Consistency::Live, 1, 1},
      {true, std::nullopt, "server is not running", Consistency::Flushed, 1, 1},
  };
  // In the third case the flush is not confirmed: the copy counts as Live, but a resume is still
  // owed. In the fourth the resume fails, which does not spoil the backup; its error travels back
  // in the report while the result stays a success.
  for (const Case& c : cases) {
    Server s;
    s.typical();
    s.control.running = c.running;
    s.control.flush_error = c.flush_error;
    s.control.resume_error = c.resume_error;
    BackupReport report;
    auto made = s.create(s.request(), nullptr, &report);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made->consistency, c.consistency);
    EXPECT_EQ(s.control.flushes, c.flushes);
    EXPECT_EQ(s.control.resumes, c.resumes);
    EXPECT_EQ(report.resume_error, c.resume_error);
  }
}

TEST(BackupCreation, EveryFailingStepLeavesOnlyWhatItShouldAndResumesSavingFirst) {
  struct Case {
    BackupStep step;
    std::vector<std::string> left;  // in the backups folder
  } cases[] = {
      {BackupStep::archive_created, {}},
      {BackupStep::archive_written, {}},
      {BackupStep::archive_measured, {}},
      {BackupStep::archive_hashed, {}},
      {BackupStep::archive_checked, {}},
      {BackupStep::manifest_written, {}},
      {BackupStep::archive_renamed, {}},
      // An archive no manifest describes is never left.
      {BackupStep::manifest_renamed, {}},
  };
  for (const Case& c : cases) {
    Server s;
    s.typical();
    s.control.running = true;
    BackupRequest r = s.request();
    // Stays at -1 if the hook never meets its step, which tells that apart from a step met before
    // the resume, recorded as 0.
    int resumes_at_fault = -1;
    r.fault = [&](BackupStep step) -> std::optional<varn::platform::IoError> {
      // An empty answer lets the run go on to its next step, so each case fails at one point only.
      if (step != c.step) return std::nullopt;
      resumes_at_fault = s.control.resumes;
      return varn::platform::IoError::from_os(EIO);
    };
    auto made = s.create(r);
    ASSERT_FALSE(made.ok()) << static_cast<int>(c.step);
    EXPECT_EQ(made.error().kind(), BackupError::Kind::Io);
    // This holds for manifest_renamed too, where both files already bear their final names and
    // have to be removed again.
    EXPECT_EQ(bt::names_in(s.backups), c.left) << static_cast<int>(c.step);
    EXPECT_EQ(s.control.resumes, 1) << static_cast<int>(c.step);
    // Saving is back on before anything is verified.
    bool archiving = c.step == BackupStep::archive_created || c.step == BackupStep::archive_written;
    // The first two steps run with saving paused, so the count is 0 there, and from
    // archive_measured on it is 1. Hashing and checking work on the written archive and no longer
    // on the server's files, so the server need not stay paused for them.
    EXPECT_EQ(resumes_at_fault, archiving ? 0 : 1) << static_cast<int>(c.step);
    EXPECT_TRUE(varn::backup::scan_backups(s.backups)->empty());
  }
}

TEST(BackupCreation, AnEndOfTheProgramAtAnyStepLeavesTheBackupWholeAndListedOrNothingOnceSwept) {
  // The steps are walked by number, so archive_created has to stay the first, manifest_renamed the
  // last, and the values between them without gaps.
  for (int at = static_cast<int>(BackupStep::archive_created); at <= static_cast<int>(BackupStep::manifest_renamed);
       ++at) {
    const auto step = static_cast<BackupStep>(at);
    Server s;
    s.typical();
    BackupRequest r = s.request("cut short");
    r.fault = [&](BackupStep reached) -> std::optional<varn::platform::IoError> {
      // Unlike a returned error, this gives the run no chance to clean up, so the disk stays as
      // the step left it and remove_interrupted has to sort it out.
      if (reached == step) bt::end_here();
      return std::nullopt;
    };
    ASSERT_TRUE(bt::ends_here([&] { (void)s.create(r); })) << at;
    varn::backup::remove_interrupted(s.backups);
    auto listed = varn::backup::scan_backups(s.backups);
    // Between the archive's rename and the manifest's, everything the manifest says is known.
    if (step == BackupStep::manifest_renamed) {
      // A returned error at this step removes the pair, as the test before shows. Here nothing is
      // left running to do so, and the finished pair stands. One step earlier the archive has its
      // final name but the manifest does not, and the sweep clears both away.
      ASSERT_EQ(listed->size(), 1u) << at;
      EXPECT_EQ(listed->front().label, "cut short");
      EXPECT_TRUE(varn::backup::verify_backup_archive(listed->front()).ok());
      EXPECT_EQ(bt::names_in(s.backups),
                (std::vector<std::string>{"backup-1700000000-042.json", "backup-1700000000-042.zip"}));
    } else {
      EXPECT_TRUE(listed->empty()) << at;
      EXPECT_TRUE(bt::names_in(s.backups).empty()) << at << ::testing::PrintToString(bt::names_in(s.backups));
    }
  }
}

TEST(BackupCreation, NeverReusesAnIdWhoseFilesExist) {
  Server s;
  s.typical();
  auto first = s.create(s.request());
  ASSERT_TRUE(first.ok());
  // A lone working file is enough to take an id: 042 belongs to the first backup and 043 to this
  // file, so the next free one is 044. createdMs moves with the id, although the clock still reads
  // 042.
  bt::write_file(s.backups / "backup-1700000000-043.part", "left by a crash");
  auto second = s.create(s.request());  // same clock reading
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->id, "backup-1700000000-042");
  EXPECT_EQ(second->id, "backup-1700000000-044");
  EXPECT_EQ(second->createdMs, 1'700'000'000'044u);
  EXPECT_EQ(varn::backup::scan_backups(s.backups)->size(), 2u);
}

TEST(BackupCreation, TheSameFolderGivesTheSameArchiveWithOrWithoutAPool) {
  Server s;
  s.typical();
  // These files run from 40'000 to 185'000 bytes, below the whole_bytes of 1 MiB set further down,
  // while big.dat lies above it. Both ways of storing a file are thus compared.
  for (int i = 0; i < 30; ++i)
    bt::write_file(s.folder / "world" / "region" / ("r." + std::to_string(i) + ".mca"),
                   bt::noise(40'000 + i * 5000, i));
  bt::write_file(s.folder / "big.dat", bt::noise(3'000'000, 99));  // streamed in pieces
  BackupRequest sequential = s.request();
  sequential.threads.whole_bytes = 1 << 20;
  auto one = s.create(sequential);
  ASSERT_TRUE(one.ok());
  asio::thread_pool pool(4);
  BackupRequest parallel = sequential;
  // With four threads the jobs may finish in any order; the archive must still hold its entries in
  // name order and with the same bytes, or the two hashes would differ.
  parallel.threads.post = [&](std::function<void()> job) { asio::post(pool, std::move(job)); };
  // This budget of 2 MiB is less than big.dat alone, so that file cannot be held in it whole.
  parallel.threads.budget_bytes = 2 << 20;
  parallel.threads.bytes_per_thread = 0;
  auto two = s.create(parallel);
  ASSERT_TRUE(two.ok());
  pool.join();
  EXPECT_NE(one->id, two->id);
  EXPECT_EQ(one->sha256, two->sha256);
  // Five files from typical, thirty region files and big.dat. The first backup lies in the server
  // folder's backups by the time of the second run and must not be taken into it.
  EXPECT_EQ(one->fileCount, 36u);
  EXPECT_TRUE(zt::unzip_accepts(two->archive_path));
}

TEST(BackupCreation, ABackupsFolderThatIsALinkIsRefusedAsSuchAndNothingIsWrittenThroughIt) {
  Server s;
  bt::write_file(s.folder / "world" / "level.dat", "level");
  fs::create_directories(s.dir / "elsewhere");
  fs::create_directory_symlink(s.dir / "elsewhere", s.folder / "backups");
  auto made = s.create(s.request());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind(), BackupError::Kind::backups_folder_is_link);
  EXPECT_EQ(made.error().path(), s.folder / "backups");
  EXPECT_EQ(varn::backup::fmt_backup_error(made.error()),
            "the backups folder " + (s.folder / "backups").string() + " is a link, which is not followed");
  // Had anything been written before the refusal, it would lie here, in the folder the link points
  // to.
  EXPECT_TRUE(fs::is_empty(s.dir / "elsewhere"));
}

TEST(BackupCreation, AFolderThatIsMissingOrAFileIsNotAServerDirectory) {
  Server s;
  bt::write_file(s.dir / "file", "x");
  for (fs::path folder : {s.dir / "missing", s.dir / "file"}) {
    BackupRequest r = s.request();
    r.server_folder = folder;
    std::vector<BackupProgress> reports;
    auto made = s.create(r, &reports);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind(), BackupError::Kind::NotAServerDirectory);
    EXPECT_EQ(made.error().path(), folder);
    // The folder is checked before the first report, so the caller gets the error without even an
    // examining phase.
    EXPECT_TRUE(reports.empty());
  }
}

TEST(BackupCreation, AFullDiskFailsAsIoAndLeavesNothingBehind) {
  Server s;
  // Noise hardly shrinks, so 6 MiB of it overruns the 2 MiB file system while the archive is being
  // written.
  bt::write_file(s.folder / "world" / "region" / "r.0.0.mca", bt::noise(6 << 20, 5));
  fs::path small = s.dir / "small";
  fs::create_directory(small);
  std::string out = bt::in_private_mounts([&] { return bt::mount_tmpfs(small, "2m"); },
                                          [&] {
                                            BackupRequest r = s.request();
                                            r.backups_folder = small / "backups";
                                            auto made = s.create(r);
                                            if (made) return std::string("made");
                                            // The write itself has to run out of room, which is Io
                                            // with storage_full. A refusal by the estimate made
                                            // beforehand would be NotEnoughSpace and would come
                                            // back as its message instead.
                                            std::string kind = made.error().kind() == BackupError::Kind::Io &&
                                                                       made.error().io_error()->kind() ==
                                                                           varn::platform::IoErrorKind::storage_full
                                                                   ? "full"
                                                                   : varn::backup::fmt_backup_error(made.error());
                                            std::string left;
                                            for (const auto& name : bt::names_in(r.backups_folder)) left += " " + name;
                                            return kind + " left:" + left;
                                          });
  // The body hands its findings back as text. One that opens with a parenthesis is none of the
  // outcomes it builds, so it is printed as it stands before the comparison.
  ASSERT_FALSE(out.starts_with("(")) << out;
  EXPECT_EQ(out, "full left:");
}

TEST(BackupVerification, FindsAnArchiveThatDiffersFromItsManifestOrIsDamaged) {
  Server s;
  s.typical();
  auto made = s.create(s.request());
  ASSERT_TRUE(made.ok());
  Backup b = *made;
  EXPECT_TRUE(varn::backup::verify_backup_archive(b).ok());

  Backup upper = b;
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is compared character by character, so the same value in capitals is a mismatch.
  EXPECT_EQ(varn::backup::verify_backup_archive(upper).error().kind(), BackupError::Kind::ChecksumMismatch);

  std::string bytes = bt::read_file(b.archive_path);
  // An altered byte inside the largest entry's compressed data.
  fs::path altered = s.dir / "altered.zip";
  std::string changed = bytes;
  // A mask that is not zero changes the byte whatever it held, so the copy is sure to differ.
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x5a);
  bt::write_file(altered, changed);
  // check_archive gets a path and no manifest, so the damage has to show in the archive itself and
  // not through a differing hash.
  auto damaged = varn::backup::check_archive(altered);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().kind(), BackupError::Kind::Damaged);
  // Read in groups at once, the same damage is found.
  asio::thread_pool pool(3);
  varn::zip::ParallelOptions threads;
  threads.post = [&](std::function<void()> job) { asio::post(pool, std::move(job)); };
  threads.parallelism = 3;
  auto damaged_in_parallel = varn::backup::check_archive(altered, threads);
  ASSERT_FALSE(damaged_in_parallel.ok());
  EXPECT_EQ(damaged_in_parallel.error().kind(), BackupError::Kind::Damaged);
  EXPECT_TRUE(varn::backup::verify_backup_archive(b, threads).ok());

  fs::path cut = s.dir / "cut.zip";
  // The end record by which a ZIP reader finds the entries takes 22 bytes when it has no comment,
  // so cutting 30 removes it and bites into the central directory before it.
  bt::write_file(cut, bytes.substr(0, bytes.size() - 30));
  auto truncated = varn::backup::check_archive(cut);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().kind(), BackupError::Kind::Damaged);
  EXPECT_THAT(varn::backup::fmt_backup_error(truncated.error()), HasSubstr("the backup archive is damaged: "));

  auto missing = varn::backup::check_archive(s.dir / "nothing.zip");
  // A file that cannot be opened says nothing about its contents, so this is Io and not Damaged.
  EXPECT_EQ(missing.error().kind(), BackupError::Kind::Io);
}

TEST(BackupProgressJson, HasItsKeysInOrderAndThePhaseByName) {
  // The four counts all differ, so two fields swapped in the output would show.
  BackupProgress p{BackupPhase::savingWorld, 1, 2, 3, 4};
  EXPECT_EQ(varn::json::dump_compact(varn::backup::serialize_backup_progress(p)),
            R"({"phase":"savingWorld","done":1,"total":2,"bytesDone":3,"bytesTotal":4})");
}
