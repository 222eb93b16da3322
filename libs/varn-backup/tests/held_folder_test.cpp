// Who settles a swap an earlier run cut short, who may make the backups folder, and who yields to
// another program: each holder of a server folder does only what it may.
#include "varn/backup/held_folder.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <variant>

#include "support/backup_fixture.hpp"

namespace fs = std::filesystem;
namespace bt = varn::backup::testing;
using varn::backup::HoldFor;
using varn::backup::OperationLocks;

TEST(HeldFolder, EachHolderSettlesMakesTheBackupsFolderAndYieldsToAnotherProgramOnlyAsItMay) {
  struct Case {
    const char* what;
    HoldFor who;
    bool settles;        // the record of a swap is settled (here found unreadable, and left standing)
    bool makes_backups;  // a missing backups folder is made
    bool yields;         // refused while another program holds a folder no record stands in
  };
  const Case cases[] = {
      {"an open", HoldFor::open, true, false, false},
      {"an open's sweep", HoldFor::sweep, false, false, true},
      {"a backup or a restore", HoldFor::backup_or_restore, true, true, true},
      {"a start", HoldFor::start, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bt::TempFolder dir;
    OperationLocks here, there;
    auto hold = [&](const fs::path& folder) {
      return varn::backup::hold_server_folder(std::move(*here.try_lock(folder)), folder, folder / "backups", c.who);
    };

    const fs::path recorded = dir / "recorded";
    bt::write_file(recorded / "backups" / ".restore-swap", "varn-restore-swap 1\nnot a record\n");
    auto settling = hold(recorded);
    ASSERT_TRUE(settling);
    EXPECT_EQ(settling.value().settled.size(), c.settles ? 1u : 0u);
    EXPECT_TRUE(fs::exists(recorded / "backups" / ".restore-swap"));

    const fs::path bare = dir / "bare";
    fs::create_directories(bare);
    ASSERT_TRUE(hold(bare));
    EXPECT_EQ(fs::exists(bare / "backups"), c.makes_backups);

    const fs::path busy = dir / "busy";
    fs::create_directories(busy / "backups");
    auto theirs = there.try_lock(busy);
    auto held_there = theirs->hold_across_processes(busy / "backups");
    ASSERT_TRUE(held_there && held_there.value());
    auto mine = hold(busy);
    EXPECT_EQ(!mine && std::holds_alternative<varn::backup::HeldElsewhere>(mine.error()), c.yields);
  }
}
