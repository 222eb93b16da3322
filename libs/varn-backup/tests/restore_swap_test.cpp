// The swap of a restore: the live files carried back into the restored tree, the swap undone
// when it fails, and one cut short by the end of the program finished or put back by the next.
#include "varn/backup/restore.hpp"

#include "varn/platform/unicode.hpp"

#include <sys/stat.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/restore_fixture.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
namespace bt = varn::backup::testing;
namespace zt = varn::zip::testing;
using varn::backup::Backup;
using varn::backup::BackupError;
using varn::backup::RestoreOptions;
using varn::backup::RestorePoint;
using varn::backup::RestoreStep;

using Server = bt::RestoreServer;

namespace {
// The points of a swap at which the program may end: just before each of its steps.
bool in_swap(RestorePoint point) {
  return point == RestorePoint::swap_recorded || point == RestorePoint::old_item_moved_aside ||
         point == RestorePoint::item_moved || point == RestorePoint::file_carried_back ||
         point == RestorePoint::item_put_back || point == RestorePoint::swap_ending ||
         point == RestorePoint::swap_synced;
}

// Options whose `count`th swap step ends the program.
RestoreOptions ending_at(RestoreOptions o, int count) {
  auto seen = std::make_shared<int>(0);
  o.fault = [seen, count](RestorePoint point, std::string_view) -> std::optional<varn::platform::IoError> {
    if (in_swap(point) && ++*seen == count) bt::end_here();
    return std::nullopt;
  };
  return o;
}

// A step that fails with EIO: at `point` for the item or file `name` (empty: any), every time
// or only the first time it is met.
struct Fault {
  RestorePoint point;
  std::string name = {};
  bool once = false;
};

// Options whose swap steps fail as `faults` say.
RestoreOptions failing_at(RestoreOptions o, std::vector<Fault> faults) {
  auto spent = std::make_shared<std::vector<bool>>(faults.size(), false);
  o.fault = [faults, spent](RestorePoint point, std::string_view name) -> std::optional<varn::platform::IoError> {
    for (std::size_t i = 0; i < faults.size(); ++i) {
      const Fault& f = faults[i];
      if (f.point != point || (!f.name.empty() && f.name != name) || (*spent)[i]) continue;
      (*spent)[i] = f.once;
      return varn::platform::IoError::from_os(EIO);
    }
    return std::nullopt;
  };
  return o;
}

// The server folder as a clean restore of backup_then_change's backup leaves it.
std::map<std::string, std::string> restored_state() {
  Server s;
  Backup b = s.backup_then_change();
  EXPECT_TRUE(s.restore(b, s.options()).ok());
  return s.whole();
}

// What the next open does: the swap settled, then what the restore left swept.
void open_again(Server& s) {
  (void)varn::backup::recover_interrupted_restores(s.folder, s.backups, s.options());
  varn::backup::sweep_restore_leftovers(s.folder, s.backups);
}

// Nothing of a restore is left, beside the backups or in the server folder.
void expect_no_leftovers(Server& s, const std::string& what) {
  EXPECT_THAT(bt::names_in(s.backups), ::testing::Each(::testing::Not(::testing::StartsWith(".restore")))) << what;
  EXPECT_THAT(bt::names_in(s.folder), ::testing::Each(::testing::Not(::testing::StartsWith(".restore")))) << what;
  EXPECT_FALSE(varn::backup::has_interrupted_restore(s.folder, s.backups)) << what;
}

}  // namespace

TEST(Restore, AFirstItemThatCannotBeMovedInLeavesTheServerFolderUnchanged) {
  Server s;
  Backup b = s.planted({{.name = "new.txt", .data = "a name the server folder does not have"}});
  auto before = s.live();
  RestoreOptions o = s.options();
  o.fault = [](RestorePoint point, std::string_view) -> std::optional<varn::platform::IoError> {
    if (point == RestorePoint::item_moved) return varn::platform::IoError::from_os(EXDEV);
    return std::nullopt;
  };
  auto restored = s.restore(b, o);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().step, RestoreStep::swappingIntoPlace);
  EXPECT_FALSE(restored.error().server_modified);
  EXPECT_TRUE(restored.error().safety_snapshot.has_value());
  EXPECT_EQ(s.live(), before);
  EXPECT_FALSE(fs::exists(s.backups / ".restore-staging"));
}

TEST(Restore, AnEndOfTheProgramAtEachStepOfTheSwapOrOfItsSettlingLeavesTheOldStateOrTheNew) {
  std::map<std::string, std::string> restored;
  {
    Server s;
    Backup b = s.backup_then_change();
    ASSERT_TRUE(s.restore(b, s.options()).ok());
    restored = s.whole();
  }
  int steps = 0;
  for (int n = 0;; ++n) {
    SCOPED_TRACE("ended before step " + std::to_string(n) + " of the swap");
    Server s;
    Backup b = s.backup_then_change();
    const auto before = s.whole();
    ASSERT_NE(before, restored);
    // Ended just before the swap writes its record (n = 0), or before one of its steps.
    RestoreOptions o = s.options();
    if (n == 0) {
      o.fault = [](RestorePoint point, std::string_view) -> std::optional<varn::platform::IoError> {
        if (point == RestorePoint::before_swap) bt::end_here();
        return std::nullopt;
      };
    } else {
      o = ending_at(o, n);
    }
    if (!bt::ends_here([&] { (void)s.restore(b, o); })) break;
    steps = n;
    // Settling it is ended in turn at its 1st, 2nd, ... step, each run going on from the last.
    for (int m = 1; bt::ends_here(
             [&] { (void)varn::backup::recover_interrupted_restores(s.folder, s.backups, ending_at(s.options(), m)); });
         ++m) {
    }
    EXPECT_TRUE(varn::backup::recover_interrupted_restores(s.folder, s.backups).empty());
    varn::backup::sweep_restore_leftovers(s.folder, s.backups);
    EXPECT_EQ(s.whole(), n == 0 ? before : restored);
    EXPECT_THAT(bt::names_in(s.backups), ::testing::Each(::testing::Not(::testing::StartsWith(".restore"))));
    // The restore can be made again, and its snapshot puts the old state back.
    auto again = s.restore(b, s.options());
    ASSERT_TRUE(again.ok()) << varn::backup::fmt_backup_error(again.error().error);
    EXPECT_EQ(s.whole(), restored);
  }
  // The record, three items moved aside and four in, one file carried back, the moves synced,
  // the commit, and the record removed and that synced.
  EXPECT_EQ(steps, 1 + 3 + 4 + 1 + 1 + 1 + 2);
}

TEST(Restore, EachStepOfTheSwapOrOfItsSettlingFailingOnceOrAlwaysLeavesTheOldStateOrTheNewAndSaysWhich) {
  const auto restored = restored_state();
  const std::string record(varn::backup::SWAP_RECORD_NAME);
  const std::string replaced(varn::backup::REPLACED_FOLDER_NAME);
  const std::string carried = "world/kept-\xff.txt";
  // How a restore answers, or how a swap cut short by the end of the program is settled.
  enum class Ends { done, unchanged, changed };
  using varn::backup::SwapSettled;
  struct Case {
    const char* what;
    Fault fault;
    // What makes the swap go back, for the points only a swap going back meets.
    std::optional<Fault> first = std::nullopt;
    // Once, then always: how the restore answers and whether the next open finds the new state.
    Ends answer[2];
    bool new_after_open[2];
    // The same for the settling of a swap ended part-way (none: a point it never meets).
    std::optional<SwapSettled> settled[2] = {};
    bool new_after_settling[2] = {};
  } cases[] = {
      {"the last look at the server before the swap",
       {RestorePoint::before_swap},
       std::nullopt,
       {Ends::unchanged, Ends::unchanged},
       {false, false}},
      {"the record written",
       {RestorePoint::swap_recorded},
       std::nullopt,
       {Ends::unchanged, Ends::unchanged},
       {false, false}},
      {"the last old item moved aside",
       {RestorePoint::old_item_moved_aside, "world"},
       std::nullopt,
       {Ends::unchanged, Ends::unchanged},
       {false, false},
       {SwapSettled::put_back, SwapSettled::put_back},
       {false, false}},
      {"the last item moved in",
       {RestorePoint::item_moved, "world"},
       std::nullopt,
       {Ends::unchanged, Ends::unchanged},
       {false, false},
       {SwapSettled::put_back, SwapSettled::put_back},
       {false, false}},
      {"a file the snapshot lacks carried back",
       {RestorePoint::file_carried_back, carried},
       std::nullopt,
       {Ends::unchanged, Ends::unchanged},
       {false, false},
       {SwapSettled::put_back, SwapSettled::put_back},
       {false, false}},
      // Always failing, it fails the end of the going back too: the record stays, and the next
      // open finishes the swap.
      {"the moves synced",
       {RestorePoint::swap_synced, replaced},
       std::nullopt,
       {Ends::unchanged, Ends::unchanged},
       {false, true},
       {SwapSettled::put_back, SwapSettled::unsettled},
       {false, true}},
      {"the commit: the old items set aside for deletion",
       {RestorePoint::swap_ending, replaced},
       std::nullopt,
       {Ends::unchanged, Ends::unchanged},
       {false, false},
       {SwapSettled::put_back, SwapSettled::put_back},
       {false, false}},
      // Past the commit point only forward.
      {"the record removed",
       {RestorePoint::swap_ending, record},
       std::nullopt,
       {Ends::done, Ends::changed},
       {true, true},
       {SwapSettled::finished, SwapSettled::unsettled},
       {true, true}},
      {"the record's removal synced",
       {RestorePoint::swap_synced, record},
       std::nullopt,
       {Ends::done, Ends::changed},
       {true, true},
       {SwapSettled::finished, SwapSettled::unsettled},
       {true, true}},
      {"an item put back when the last cannot be moved in",
       {RestorePoint::item_put_back},
       Fault{RestorePoint::item_moved, "world"},
       {Ends::unchanged, Ends::changed},
       {false, true},
       {SwapSettled::put_back, SwapSettled::unsettled},
       {false, true}},
  };
  for (const Case& c : cases) {
    for (int always = 0; always < 2; ++always) {
      const std::string what = std::string(c.what) + (always ? ", always failing" : ", failing once");
      Fault fault = c.fault;
      fault.once = !always;
      std::vector<Fault> faults{fault};
      if (c.first) faults.push_back(*c.first);

      // In the restore's own swap.
      {
        Server s;
        Backup b = s.backup_then_change();
        const auto before = s.whole();
        auto answered = s.restore(b, failing_at(s.options(), faults));
        const bool changed = s.whole() != before;
        if (c.answer[always] == Ends::done) {
          EXPECT_TRUE(answered.ok()) << what;
          EXPECT_EQ(s.whole(), restored) << what;
        } else {
          ASSERT_FALSE(answered.ok()) << what;
          EXPECT_EQ(answered.error().step, RestoreStep::swappingIntoPlace) << what;
          EXPECT_EQ(answered.error().server_modified, changed) << what;
          EXPECT_EQ(changed, c.answer[always] == Ends::changed) << what;
        }
        open_again(s);
        EXPECT_EQ(s.whole(), c.new_after_open[always] ? restored : before) << what;
        expect_no_leftovers(s, what);
      }

      // In the settling of a swap the end of the program cut short after its first moves.
      if (!c.settled[always]) continue;
      Server s;
      Backup b = s.backup_then_change();
      const auto before = s.whole();
      ASSERT_TRUE(bt::ends_here([&] { (void)s.restore(b, ending_at(s.options(), 4)); })) << what;
      auto settled = varn::backup::recover_interrupted_restores(s.folder, s.backups, failing_at(s.options(), faults));
      ASSERT_EQ(settled.size(), 1u) << what;
      EXPECT_EQ(settled[0].settled, *c.settled[always]) << what;
      if (settled[0].settled == SwapSettled::finished) {
        EXPECT_EQ(s.whole(), restored) << what;
      } else if (settled[0].settled == SwapSettled::put_back) {
        EXPECT_EQ(s.whole(), before) << what;
      }
      open_again(s);
      EXPECT_EQ(s.whole(), c.new_after_settling[always] ? restored : before) << what;
      expect_no_leftovers(s, what);
    }
  }
}

TEST(Restore, ASwapCutShortThatCannotBeFinishedIsPutBackAndOneThatCanBeNeitherWaitsForTheNextTry) {
  Server s;
  Backup b = s.backup_then_change();
  const auto before = s.whole();
  ASSERT_TRUE(bt::ends_here([&] { (void)s.restore(b, ending_at(s.options(), 4)); }));
  EXPECT_TRUE(varn::backup::has_interrupted_restore(s.folder, s.backups));

  // Neither way: everything stays for the next try, the staging folder too.
  auto stuck = varn::backup::recover_interrupted_restores(
      s.folder, s.backups, failing_at(s.options(), {{RestorePoint::item_moved}, {RestorePoint::item_put_back}}));
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0].settled, varn::backup::SwapSettled::unsettled);
  EXPECT_EQ(stuck[0].label, "nightly");
  varn::backup::sweep_restore_leftovers(s.folder, s.backups);
  EXPECT_TRUE(fs::exists(s.backups / ".restore-staging"));
  // Nor is anything done with a folder that is neither state.
  auto refused = s.restore(b, s.options());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().step, RestoreStep::validatingBackup);
  auto backed_up = varn::backup::create_backup_archive(s.request(), nullptr);
  ASSERT_FALSE(backed_up.ok());
  EXPECT_EQ(varn::backup::fmt_backup_error(backed_up.error()),
            "an earlier restore of this folder was cut short and is not settled");
  EXPECT_TRUE(varn::backup::has_interrupted_restore(s.folder, s.backups));

  // It cannot be finished: it is put back, exactly as the folder was.
  auto undone = varn::backup::recover_interrupted_restores(s.folder, s.backups,
                                                           failing_at(s.options(), {{RestorePoint::item_moved}}));
  ASSERT_EQ(undone.size(), 1u);
  EXPECT_EQ(undone[0].settled, varn::backup::SwapSettled::put_back);
  ASSERT_TRUE(undone[0].error.has_value());
  varn::backup::sweep_restore_leftovers(s.folder, s.backups);
  EXPECT_EQ(s.whole(), before);
  EXPECT_FALSE(varn::backup::has_interrupted_restore(s.folder, s.backups));
  EXPECT_THAT(bt::names_in(s.backups), ::testing::Each(::testing::Not(::testing::StartsWith(".restore"))));
}

TEST(Restore, ALiveFileTheSnapshotLacksIsCarriedBackOrTheRestoreIsRefusedWithNothingChanged) {
  // Names with bytes that are not UTF-8 are stored converted, so the snapshot cannot bring them
  // back; the backup may or may not put something in their place.
  struct Case {
    const char* what;
    std::vector<zt::Entry> backup;
    std::vector<std::string> live_only;  // written after the backup was made
    bool refused;
  } cases[] = {
      {"nothing in its place",
       {{.name = "world/level.dat", .data = "restored"}},
       {"world/notes-\xff.txt", "world/deep/er/\xfe.dat"},
       false},
      {"a file in its place",
       {{.name = "world/level.dat", .data = "restored"}, {.name = "world/notes-\xff.txt", .data = "backup's"}},
       {"world/notes-\xff.txt"},
       true},
      {"a file in place of its folder",
       {{.name = "world/level.dat", .data = "restored"}, {.name = "world/deep", .data = "a file"}},
       {"world/deep/er/\xfe.dat"},
       true},
  };
  for (const Case& c : cases) {
    Server s;
    Backup b = s.planted(c.backup);
    for (const std::string& path : c.live_only) bt::write_file(s.folder / path, "live only: " + path);
    auto before = s.live();
    auto restored = s.restore(b, s.options());
    if (c.refused) {
      ASSERT_FALSE(restored.ok()) << c.what;
      EXPECT_EQ(restored.error().error.kind(), BackupError::Kind::files_would_be_lost) << c.what;
      EXPECT_EQ(restored.error().step, RestoreStep::verifyingRestore) << c.what;
      EXPECT_FALSE(restored.error().server_modified) << c.what;
      EXPECT_EQ(varn::backup::fmt_backup_error(restored.error().error),
                "the restore would replace 1 file that the safety snapshot does not hold: " +
                    varn::platform::lossy_utf8(c.live_only[0]))
          << c.what;
      EXPECT_EQ(s.live(), before) << c.what;
      continue;
    }
    ASSERT_TRUE(restored.ok()) << c.what << ": " << varn::backup::fmt_backup_error(restored.error().error);
    auto after = s.live();
    EXPECT_EQ(after["world/level.dat"], "restored") << c.what;
    EXPECT_FALSE(after.contains("world/region/r.0.0.mca")) << c.what;
    for (const std::string& path : c.live_only) EXPECT_EQ(after[path], "live only: " + path) << c.what;
  }
}

TEST(Restore, LiveFilesAreFoundInTheSnapshotWhateverTheOrderOfTheirNamesAndOnlyTheOnesItLacksAreCarried) {
  // Names that sort around "/" (space, "-" and "." come before it), in upper and lower case and
  // beyond ASCII, in one folder and nested: the live tree is matched against the snapshot's names
  // in one pass, so an order the two did not share would take a file the snapshot holds for one
  // it lacks and refuse the restore.
  Server s;
  const std::vector<std::string> names = {"a",     "a b",   "a-b",    "a.c",   "a/x",        "a/x/y", "a0",
                                          "A",     "b/a-b", "b/a/z",  "é.dat", "é/deep",     "z",     "a b/c",
                                          "a.c.d", "a-/x",  "a-b-/x", "ab",    "a/\xc3\xa9", "a/b c"};
  std::vector<std::string> files;
  for (const std::string& name : names) {
    // A name that is also a folder of another: the file goes below it.
    std::string path = "world/" + name;
    bool folder = std::any_of(names.begin(), names.end(),
                              [&](const std::string& n) { return n.starts_with(name + "/"); });
    files.push_back(folder ? path + "/file" : path);
  }
  for (const std::string& path : files) bt::write_file(s.folder / path, "backed up: " + path);
  Backup b = s.backup();
  const auto backed_up = s.live();
  // Changed since, and beside each a file no archive can hold, which the swap carries back.
  for (const std::string& path : files) {
    bt::write_file(s.folder / path, "changed");
    bt::write_file(s.folder / (path + "-\xff"), "live only");
  }
  auto restored = s.restore(b, s.options());
  ASSERT_TRUE(restored.ok()) << varn::backup::fmt_backup_error(restored.error().error);
  auto after = s.live();
  for (const std::string& path : files) {
    EXPECT_EQ(after[path + "-\xff"], "live only") << path;
    after.erase(path + "-\xff");
  }
  EXPECT_EQ(after, backed_up);
}

TEST(Restore, ALiveLinkInAReplacedFolderIsCarriedBackAndOneInThePlaceOfWhatTheBackupHoldsGivesWay) {
  // Links are never stored, so the snapshot cannot bring one back; what one leads to is never
  // touched.
  const std::string outside = "(outside)";
  struct Case {
    const char* what;
    std::string path;
    std::string target;
    bool carried;
  } cases[] = {
      {"pointing inside the folder", "world/inside-link", "level.dat", true},
      {"pointing outside it", "world/outside-link", outside, true},
      {"dangling, in a folder the backup lacks", "world/deep/dangling-link", "nowhere", true},
      {"in the place of a folder the backup holds", "world/region", outside, false},
      {"in the place of the replaced folder itself", "world", outside, false},
  };
  for (const Case& c : cases) {
    Server s;
    Backup b = s.backup();
    auto backed_up = s.live();
    bt::write_file(s.dir / "outside" / "r.0.0.mca", "elsewhere");
    const std::string target = c.target == outside ? (s.dir / "outside").string() : c.target;
    fs::remove_all(s.folder / c.path);
    fs::create_directories((s.folder / c.path).parent_path());
    fs::create_symlink(target, s.folder / c.path);
    auto restored = s.restore(b, s.options());
    ASSERT_TRUE(restored.ok()) << c.what << ": " << varn::backup::fmt_backup_error(restored.error().error);
    auto after = s.live();
    if (c.carried) {
      EXPECT_EQ(after[c.path], "-> " + target) << c.what;
      after.erase(c.path);
    } else {
      EXPECT_FALSE(fs::is_symlink(s.folder / c.path)) << c.what;
    }
    EXPECT_EQ(after, backed_up) << c.what;
    EXPECT_EQ(bt::tree_of(s.dir / "outside"), (std::map<std::string, std::string>{{"r.0.0.mca", "elsewhere"}}))
        << c.what;
  }
}

TEST(Restore, TheOldItemsAreDeletedBeforeTheAnswerOrHandedToTheCallerAndWhatIsLeftIsSweptLater) {
  Server s;
  Backup b = s.backup();
  auto before = s.live();
  bt::write_file(s.folder / "world" / "added-since.dat", "old, deleted after the answer");
  std::vector<std::function<void()>> later;
  RestoreOptions o = s.options();
  o.discard_later = [&](std::function<void()> work) { later.push_back(std::move(work)); };
  auto restored = s.restore(b, o);
  ASSERT_TRUE(restored.ok()) << varn::backup::fmt_backup_error(restored.error().error);
  EXPECT_EQ(s.live(), before);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_TRUE(fs::exists(s.backups / ".restore-discarded" / "world" / "added-since.dat"));
  later.front()();
  EXPECT_THAT(bt::names_in(s.backups), ::testing::Each(::testing::Not(::testing::StartsWith(".restore"))));

  // Cut short by the end of the program, the deletion leaves garbage the sweep clears, in
  // either place; the old items of a swap never finished are not garbage and stay.
  for (const fs::path& where : {s.backups, s.folder}) {
    bt::write_file(where / ".restore-discarded" / "world" / "level.dat", "garbage");
    bt::write_file(where / ".restore-staging" / "world" / "level.dat", "garbage");
    bt::write_file(where / ".restore-replaced" / "world" / "level.dat", "the only copy");
  }
  varn::backup::sweep_restore_leftovers(s.folder, s.backups);
  for (const fs::path& where : {s.backups, s.folder}) {
    EXPECT_THAT(bt::names_in(where), ::testing::Contains(".restore-replaced"));
    EXPECT_THAT(bt::names_in(where), ::testing::Not(::testing::Contains(".restore-discarded")));
    EXPECT_THAT(bt::names_in(where), ::testing::Not(::testing::Contains(".restore-staging")));
  }
}

TEST(Restore, ARecordInTheFolderNamingWhatNoRestoreWritesIsRefusedAndMovesNothing) {
  Server s;
  bt::write_file(s.backups / "keep.txt", "kept");
  const auto before = s.whole();
  for (const std::string item : {"libraries", "backups", "cache", ".restore-replaced"}) {
    bt::write_file(s.backups / ".restore-staging" / item / "planted.jar", "planted");
    bt::write_file(s.backups / ".restore-swap", "varn-restore-swap 1\nbackup forged\nitem " + item + "\nend\n");
    auto settled = varn::backup::recover_interrupted_restores(s.folder, s.backups, s.options());
    ASSERT_EQ(settled.size(), 1u) << item;
    EXPECT_EQ(settled[0].settled, varn::backup::SwapSettled::unsettled) << item;
    EXPECT_EQ(s.whole(), before) << item;
    EXPECT_EQ(bt::read_file(s.backups / "keep.txt"), "kept") << item;
    fs::remove_all(s.backups / ".restore-staging");
    fs::remove(s.backups / ".restore-swap");
  }
}

TEST(Restore, ARecordWhoseStagedItemsOrCarriedPathsAreLinksIsRefusedBeforeAnythingMoves) {
  // Each planted beside a record of items and carried files, in a real folder; the links lead
  // to a tree outside the server folder.
  const std::string world_only = "item world\n";
  struct Case {
    const char* what;
    std::string lines;                                            // of the record, between its head and its end
    std::function<void(const fs::path&, const fs::path&)> plant;  // into the backups folder, with the outside
  } cases[] = {
      {"a staged folder that is a link", world_only,
       [](const fs::path& at, const fs::path& outside) {
         fs::create_directories(at / ".restore-staging");
         fs::create_directory_symlink(outside, at / ".restore-staging" / "world");
       }},
      {"a staged file that is a link", "item server.properties\n",
       [](const fs::path& at, const fs::path& outside) {
         fs::create_directories(at / ".restore-staging");
         fs::create_symlink(outside / "level.dat", at / ".restore-staging" / "server.properties");
       }},
      {"a staged item that is a named pipe", "item server.properties\n",
       [](const fs::path& at, const fs::path&) {
         fs::create_directories(at / ".restore-staging");
         ASSERT_EQ(::mkfifo((at / ".restore-staging" / "server.properties").c_str(), 0600), 0);
       }},
      {"a carried file below a staged link", world_only + "carry world/deep/kept.dat\n",
       [](const fs::path& at, const fs::path& outside) {
         bt::write_file(at / ".restore-staging" / "world" / "level.dat", "staged");
         fs::create_directory_symlink(outside, at / ".restore-staging" / "world" / "deep");
       }},
      {"a carried file below a link among the old items", world_only + "carry world/deep/kept.dat\n",
       [](const fs::path& at, const fs::path& outside) {
         bt::write_file(at / ".restore-staging" / "world" / "level.dat", "staged");
         fs::create_directories(at / ".restore-replaced" / "world");
         fs::create_directory_symlink(outside, at / ".restore-replaced" / "world" / "deep");
       }},
      {"a carried file below a file among the old items", world_only + "carry world/deep/kept.dat\n",
       [](const fs::path& at, const fs::path&) {
         bt::write_file(at / ".restore-staging" / "world" / "level.dat", "staged");
         bt::write_file(at / ".restore-replaced" / "world" / "deep", "a file");
       }},
      {"a carried file below a link in the server folder", world_only + "carry world/region/deep/kept.dat\n",
       [](const fs::path& at, const fs::path& outside) {
         bt::write_file(at / ".restore-staging" / "world" / "level.dat", "staged");
         fs::remove_all(at.parent_path() / "world" / "region");
         fs::create_directory_symlink(outside, at.parent_path() / "world" / "region");
       }},
  };
  for (const Case& c : cases) {
    Server s;
    const fs::path outside = s.dir / "outside";
    bt::write_file(outside / "level.dat", "outside");
    bt::write_file(outside / "deep" / "kept.dat", "outside");
    c.plant(s.backups, outside);
    bt::write_file(s.backups / ".restore-swap", "varn-restore-swap 1\nbackup forged\n" + c.lines + "end\n");
    const auto before = s.whole();
    const auto beside = bt::tree_with_folders_of(s.backups);
    const auto elsewhere = bt::tree_with_folders_of(outside);

    auto settled = varn::backup::recover_interrupted_restores(s.folder, s.backups, s.options());
    ASSERT_EQ(settled.size(), 1u) << c.what;
    EXPECT_EQ(settled[0].settled, varn::backup::SwapSettled::unsettled) << c.what;
    EXPECT_THAT(settled[0].error ? settled[0].error->message() : std::string(),
                ::testing::StartsWith("the record of an interrupted restore"))
        << c.what;
    EXPECT_EQ(s.whole(), before) << c.what;
    EXPECT_EQ(bt::tree_with_folders_of(s.backups), beside) << c.what;
    EXPECT_EQ(bt::tree_with_folders_of(outside), elsewhere) << c.what;
    EXPECT_TRUE(varn::backup::has_interrupted_restore(s.folder, s.backups)) << c.what;
  }

  // The restore's own swap looks as well: a staged item swapped for a link after the unpacking
  // was checked stops it before its first rename.
  Server s;
  Backup b = s.backup_then_change();
  const auto before = s.whole();
  const fs::path outside = s.dir / "outside";
  bt::write_file(outside / "level.dat", "outside");
  RestoreOptions o = s.options();
  o.fault = [&](RestorePoint point, std::string_view) -> std::optional<varn::platform::IoError> {
    if (point == RestorePoint::before_swap) {
      fs::rename(s.backups / ".restore-staging" / "world", s.dir / "staged-world");
      fs::create_directory_symlink(outside, s.backups / ".restore-staging" / "world");
    }
    return std::nullopt;
  };
  auto restored = s.restore(b, o);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().step, RestoreStep::swappingIntoPlace);
  EXPECT_FALSE(restored.error().server_modified);
  EXPECT_EQ(s.whole(), before);
  EXPECT_FALSE(fs::is_symlink(s.folder / "world"));
  expect_no_leftovers(s, "the restore's own swap");
}
