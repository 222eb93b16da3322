/*
 * Checks the two levels of holding a server folder. Within one OperationLocks, try_lock and lock
 * keep operations apart; between programs, hold_across_processes does so with a file in the
 * backups folder. The second level is reached through a lock of the first, and letting go of that
 * lock gives up both.
 */
#include "varn/backup/operation_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/backup_fixture.hpp"

namespace fs = std::filesystem;
namespace bt = varn::backup::testing;
using varn::backup::OperationLocks;

// The folder itself counts, not the text of its path: "a/sub/.." and a link to "a" both meet the
// lock on "a".
TEST(OperationLock, OneOperationAtATimePerServerFolderWhateverTheSpelling) {
  bt::TempFolder dir;
  fs::create_directories(dir / "a" / "sub");
  fs::create_directories(dir / "b");
  OperationLocks locks;
  auto held = locks.try_lock(dir / "a");
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(locks.try_lock(dir / "a" / "sub" / "..").has_value());
  fs::create_directory_symlink(dir / "a", dir / "link-to-a");
  EXPECT_FALSE(locks.try_lock(dir / "link-to-a").has_value());
  EXPECT_TRUE(locks.try_lock(dir / "b").has_value());  // another folder is free, and freed again here

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto lock = locks.lock(dir / "a");
    got = true;
  });
  // The waiter cannot have the lock while it is held; it gets it once released.
  EXPECT_FALSE(got.load());
  // Must come before the join: the waiter blocks until this release, so joining first would never
  // return.
  held.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(locks.try_lock(dir / "a").has_value());
}

TEST(OperationLock, AFolderHeldByAnotherProgramIsRefusedUntilLetGoAndNeverThroughALink) {
  bt::TempFolder dir;
  fs::create_directories(dir / "server");
  // Each program has locks of its own; the backups folder's lock file is what they share.
  OperationLocks here, there;
  auto mine = here.try_lock(dir / "server");
  ASSERT_TRUE(mine);
  auto held = mine->hold_across_processes(dir / "server" / "backups");
  ASSERT_TRUE(held && held.value());
  EXPECT_TRUE(fs::exists(dir / "server" / "backups" / ".lock"));
  {
    auto theirs = there.try_lock(dir / "server");
    ASSERT_TRUE(theirs);
    // The outer result tells of errors, the inner one whether the hold was got: held elsewhere is
    // no error.
    auto refused = theirs->hold_across_processes(dir / "server" / "backups");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused.value());
  }
  mine.reset();
  EXPECT_FALSE(fs::exists(dir / "server" / "backups" / ".lock"));
  auto theirs = there.try_lock(dir / "server");
  auto taken = theirs->hold_across_processes(dir / "server" / "backups");
  EXPECT_TRUE(taken && taken.value());

  fs::create_directories(dir / "linked" / "elsewhere");
  fs::create_directory_symlink(dir / "linked" / "elsewhere", dir / "linked" / "backups");
  auto linked = here.try_lock(dir / "linked");
  // A linked backups folder is an error, not a plain "held", and nothing is created where the link
  // leads.
  EXPECT_FALSE(linked->hold_across_processes(dir / "linked" / "backups"));
  EXPECT_TRUE(fs::is_empty(dir / "linked" / "elsewhere"));
}
