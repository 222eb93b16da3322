/*
 * Checks both ways of taking a FileLock: acquire, which waits for the holder, and try_acquire_at,
 * which answers at once for a name inside an open Folder. The latter has three outcomes: an error,
 * a success holding no lock because someone else has it, and a success holding the lock. The
 * largest test plants different things at the lock's name and checks whether each gives way to a
 * real lock or is refused untouched.
 */
#include "varn/platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "varn/test_support/files.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace varn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TempDir = varn::test_support::TempFolder;
using varn::test_support::slurp;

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
    // A failed exchange puts the current maximum into seen, so the loop either tries again or
    // stops because another thread has stored as much.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Holding on for a while gives the other two threads time to arrive while the lock is taken;
    // without it they might run one after another by chance.
    std::this_thread::sleep_for(50ms);
    // Counted down while the lock is still held, since the lock is released when the lambda ends.
    // The other order could show two holders where there was one.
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
  // The file exists but nobody has it locked, as after a holder that ended without cleaning up.
  std::ofstream(path) << "";
  {
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(FileLock, TryingWhileSomeoneHoldsItIsRefusedAtOnce) {
  TempDir temp;
  auto folder = Folder::open(temp.path());
  ASSERT_TRUE(folder);
  {
    auto first = FileLock::try_acquire_at(folder.value(), ".lock");
    // The first test is for an error, the second for a lock actually held; the message tells the
    // two failures apart.
    ASSERT_TRUE(first && first.value()) << (first ? "held elsewhere" : first.error().message());
    // Another open of the file, as another process makes it: refused without waiting.
    auto second = FileLock::try_acquire_at(folder.value(), ".lock");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second.value());
  }
  EXPECT_FALSE(fs::exists(temp.path() / ".lock"));
  // The refused attempt above must leave nothing behind that keeps a later one from succeeding.
  auto again = FileLock::try_acquire_at(folder.value(), ".lock");
  ASSERT_TRUE(again && again.value());
}

TEST(FileLock, WhatStandsAtTheNameIsTakenAwayUnfollowedOrRefusedButNeverMeansNoLock) {
  // One row of the table: plant puts something at the lock's name before the lock is tried, and
  // outside is a file that must keep its content whatever happens.
  struct Case {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    bool taken;  // the lock is taken on a fresh file; else refused, the thing left as it was
  };
  auto fifo = [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); };
  auto socket_at = [](const fs::path& at, const fs::path&) {
    // bind creates the socket's file, and closing the descriptor does not remove it, so a dead
    // socket is left at the name.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(s);
  };
  const std::vector<Case> cases = {
      {"a link to a file", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }, true},
      {"a dangling link",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside.parent_path() / "gone", at); },
       true},
      {"a named pipe", fifo, true},
      {"a socket", socket_at, true},
      {"an empty folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, true},
      {"a lock file left behind", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "old"; }, true},
      {"a folder with a file in it",
       [](const fs::path& at, const fs::path&) {
         // Taking this folder away would destroy the file in it, so it is the one row where the
         // lock must be refused.
         fs::create_directory(at);
         std::ofstream(at / "kept") << "kept";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a fresh folder, so nothing planted for one can affect the next.
    TempDir temp;
    fs::create_directories(temp.path() / "in" / "outside");
    const fs::path outside = temp.path() / "in" / "outside" / "file";
    std::ofstream(outside) << "outside";
    const fs::path at = temp.path() / "in" / ".lock";
    c.plant(at, outside);
    auto folder = Folder::open(temp.path() / "in");
    ASSERT_TRUE(folder);
    {
      auto lock = FileLock::try_acquire_at(folder.value(), ".lock");
      if (c.taken) {
        ASSERT_TRUE(lock && lock.value()) << (lock ? "held elsewhere" : lock.error().message());
        // symlink_status does not follow links, so a link still standing at the name would fail
        // here even if it led to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
        // A second holder finds it held: the lock is a real one.
        auto second = FileLock::try_acquire_at(folder.value(), ".lock");
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_FALSE(second.value());
      } else {
        // The refusal has to be an error: a success without a lock would wrongly say that someone
        // else holds it.
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error().kind(), IoErrorKind::not_regular_file);
        EXPECT_EQ(slurp(at / "kept"), "kept");
      }
    }
    // Nothing is written through a link.
    EXPECT_EQ(slurp(outside), "outside");
    // This is where the dangling link points; a lock file created through that link would appear
    // here.
    EXPECT_FALSE(fs::exists(temp.path() / "in" / "outside" / "gone"));
  }
}

// The folder is not created on the way; its absence reaches the caller as not_found.
TEST(FileLock, AMissingFolderIsAnError) {
  TempDir temp;
  auto lock = FileLock::acquire(temp.path() / "missing" / ".lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), IoErrorKind::not_found);
}

}  // namespace
}  // namespace varn::platform
