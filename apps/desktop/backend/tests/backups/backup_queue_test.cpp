// Backups and restores queued behind another operation on the same folder, in process: they
// wait as tasks, so the blocking pool stays free for everything else.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/state.hpp"
#include "test_support.hpp"

namespace varn::desktop {
namespace {

using json::Value;

// Each test takes the folder's lock itself, sends commands that need the same folder, and polls
// the waiting count until they are queued. A verification must then be answered while they wait,
// which shows that the blocking pool still has a thread. Only after that is the lock released and
// the queued work's answers collected.
TEST(BackupQueue, BackupsWaitingForTheFolderHoldNoBlockingThreadAndAllRunOnceItIsFree) {
  testing_support::TempDir dir;
  testing_support::CommandSession s;  // two blocking threads
  s.open(dir.path());
  std::optional<backup::FolderLock> held = s.state().folder_operations().lock(dir.path());

  // One more than the pool's two threads, so backups that each held a thread while waiting would
  // leave none for the verification below.
  constexpr int kQueued = 3;
  for (int i = 0; i < kQueued; ++i) {
    s.send(R"({"id":)" + std::to_string(100 + i) + R"(,"cmd":"create_backup","args":{"label":"queued"}})");
  }
  // Polls for at most 1200 × 25 ms, about 30 seconds, so a backup that never queues fails the
  // assertion below instead of hanging the test.
  for (int i = 0; i < 1200 && s.state().folder_operations().waiting() < kQueued; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(s.state().folder_operations().waiting(), static_cast<std::size_t>(kQueued));

  // A verification runs on the blocking pool; it answers while the backups still wait.
  Value verify = s.call("verify_backup", Value::object({{"id", "backup-1-000"}}));
  // No backup has this id, so this particular error is the expected answer: it shows the
  // verification ran.
  EXPECT_EQ(verify["error"]["title"], "That backup is no longer there") << verify.dump();

  // Releasing the lock lets the queued backups proceed; before this, none of them could be
  // expected to answer.
  held.reset();
  std::map<int, Value> answers;
  for (int i = 0; i < 2400; ++i) {
    answers = testing_support::answers_by_id(s.wait_for_lines(0));
    // Keeps just the queued backups' answers, ids 100 to 102, so that the size check below counts
    // nothing else.
    std::erase_if(answers, [](const auto& a) { return a.first < 100; });
    if (answers.size() == static_cast<std::size_t>(kQueued)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kQueued));
  for (const auto& [id, answer] : answers) EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(s.state().folder_operations().waiting(), 0u);
}

TEST(BackupQueue, ARestoreWaitingForTheFolderHoldsNoBlockingThreadAndRunsOnceItIsFree) {
  testing_support::TempDir dir;
  testing_support::CommandSession s(testing_support::quiet_options(), 1);  // one blocking thread
  s.open(dir.path());
  std::filesystem::create_directories(dir.path() / "world");
  { std::ofstream(dir.path() / "world" / "level.dat") << "as backed up"; }
  Value made = s.call("create_backup", Value::object({{"label", "to restore"}}));
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string id = made["value"]["id"].get<std::string>();
  { std::ofstream(dir.path() / "world" / "level.dat") << "changed since"; }

  // Taken only after the backup above has been answered, since that backup needs the folder too.
  std::optional<backup::FolderLock> held = s.state().folder_operations().lock(dir.path());
  s.send(R"({"id":100,"cmd":"restore_backup","args":{"id":")" + id + R"("}})");
  for (int i = 0; i < 1200 && s.state().folder_operations().waiting() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(s.state().folder_operations().waiting(), 1u);

  // The pool's only thread is free: a verification answers while the restore waits.
  Value verify = s.call("verify_backup", Value::object({{"id", id}}));
  EXPECT_EQ(verify["ok"], true) << verify.dump();

  held.reset();
  std::map<int, Value> answers;
  // Stops as soon as id 100 is answered, or after 2400 tries, about 60 seconds of sleeping.
  for (int i = 0; i < 2400 && !answers.contains(100); ++i) {
    answers = testing_support::answers_by_id(s.wait_for_lines(0));
    if (!answers.contains(100)) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(answers.contains(100));
  EXPECT_EQ(answers[100]["ok"], true) << answers[100].dump();
  std::stringstream level;
  level << std::ifstream(dir.path() / "world" / "level.dat").rdbuf();
  // An ok answer alone would not show that the file, overwritten after the backup, got its old
  // bytes back.
  EXPECT_EQ(level.str(), "as backed up");
}

}  // namespace
}  // namespace varn::desktop
