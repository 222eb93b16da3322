/*
 * Checks that FileLock::acquire lets one holder in at a time, removes its file once released,
 * takes over a file nobody has locked, and reports a missing folder. Threads stand in for
 * competing holders.
 */
#include "varn/platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "varn/test_support/temp_folder.hpp"

namespace varn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TempDir = varn::test_support::TempFolder;

TEST(FileLock, ASecondHolderWaitsForTheFirstAndTheFileGoesWithTheLastOne) {
  TempDir temp;
  const fs::path path = temp.path() / ".release.lock";
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  auto hold = [&] {
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock) << lock.error().message();
    int now = ++holders;
    int seen = most.load();
    // Raises the recorded maximum without losing another thread's update: a failed exchange
    // reloads seen, and the loop ends once seen is at least now.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(50ms);
    // Runs before the lock is released at the end of the lambda, so the next holder can't be
    // counted together with this one.
    --holders;
  };
  std::thread a(hold), b(hold), c(hold);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_FALSE(fs::exists(path));
}

TEST(FileLock, TakesOverAFileLeftByAHolderThatDied) {
  TempDir temp;
  const fs::path path = temp.path() / ".release.lock";
  std::ofstream(path) << "";
  {
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(FileLock, AMissingFolderIsAnError) {
  TempDir temp;
  auto lock = FileLock::acquire(temp.path() / "missing" / ".lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), IoErrorKind::not_found);
}

}  // namespace
}  // namespace varn::platform
