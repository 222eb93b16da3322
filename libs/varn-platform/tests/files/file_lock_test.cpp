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
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(50ms);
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

TEST(FileLock, TryingWhileSomeoneHoldsItIsRefusedAtOnceAndALinkIsNeverFollowed) {
  TempDir temp;
  auto folder = Folder::open(temp.path());
  ASSERT_TRUE(folder);
  {
    auto first = FileLock::try_acquire_at(folder.value(), ".lock");
    ASSERT_TRUE(first && first.value()) << (first ? "held elsewhere" : first.error().message());
    // Another open of the file, as another process makes it: refused without waiting.
    auto second = FileLock::try_acquire_at(folder.value(), ".lock");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second.value());
  }
  EXPECT_FALSE(fs::exists(temp.path() / ".lock"));
  auto again = FileLock::try_acquire_at(folder.value(), ".lock");
  ASSERT_TRUE(again && again.value());

  fs::create_symlink(temp.path() / "elsewhere", temp.path() / ".linked");
  auto linked = FileLock::try_acquire_at(folder.value(), ".linked");
  ASSERT_FALSE(linked);
  EXPECT_FALSE(fs::exists(temp.path() / "elsewhere"));
}

TEST(FileLock, AMissingFolderIsAnError) {
  TempDir temp;
  auto lock = FileLock::acquire(temp.path() / "missing" / ".lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), IoErrorKind::not_found);
}

}  // namespace
}  // namespace varn::platform
