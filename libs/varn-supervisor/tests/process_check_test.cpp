/*
 * Checks how a recorded process id, start time and executable path are matched against what the
 * machine runs now. The cases built on Sleeper launch a real process, read its pid and start time
 * back from the system, and pass them, altered or not, to check_recorded_process, which answers
 * with ProcessGone, StillRunning or PidReused. The remaining tests cover processes without a
 * readable executable, the text form of a result and the path comparison.
 */
#include "varn/supervisor/process_check.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "varn/platform/proc_info.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace varn::supervisor;
using varn::platform::PathCase;

namespace {

using TempDir = varn::test_support::TempFolder;

struct Sleeper {
  std::unique_ptr<varn::platform::ChildProcess> child = varn::platform::spawn_process({"/bin/sleep", {"1000"}, {}});
  std::uint32_t pid() const { return child->id(); }
  // Dereferences both the lookup and the start time, so it may be called only while the child is
  // running and readable.
  std::uint64_t started_ms() const { return *varn::platform::read_process(pid())->started_ms; }
};

// Resolved through any links, because the tests compare it as a string with the path reported for
// the running process.
const fs::path sleep_exe = fs::canonical("/bin/sleep");

}  // namespace

TEST(CheckRecordedProcess, AnExitedProcessIsGone) {
  Sleeper s;
  // Both values are read before the reset, since pid() goes through child, which is null
  // afterwards.
  auto pid = s.pid();
  auto started = s.started_ms();
  s.child.reset();  // killed and reaped
  EXPECT_TRUE(std::holds_alternative<ProcessGone>(check_recorded_process(pid, started, sleep_exe)));
}

TEST(CheckRecordedProcess, TheRecordedExecutableStillRunningIsReportedWithAHandleOnIt) {
  Sleeper s;
  auto check = check_recorded_process(s.pid(), s.started_ms(), sleep_exe);
  auto* running = std::get_if<StillRunning>(&check);
  ASSERT_NE(running, nullptr) << process_check_text(check);
  EXPECT_EQ(running->pid, s.pid());
  EXPECT_EQ(process_check_text(check), "StillRunning { pid: " + std::to_string(s.pid()) + " }");
  // The handle is the checked process: a forced stop through it ends that process.
  ASSERT_TRUE(running->process);
  EXPECT_TRUE(running->process->terminate());
  // The signal is seen through the Sleeper's own handle, which proves that both handles refer to
  // one process.
  EXPECT_EQ(s.child->wait()->signal, SIGKILL);
}

TEST(CheckRecordedProcess, AnIdHeldByAnotherProgramIsReusedWithThatProgramsPath) {
  Sleeper s;
  // The start time is the true one, so the path alone must cause PidReused. The result carries the
  // running program's path, not the recorded one.
  auto check = check_recorded_process(s.pid(), s.started_ms(), "/usr/lib/jvm/no-such/bin/java");
  EXPECT_EQ(check, ProcessCheck(PidReused{s.pid(), sleep_exe.string()}));
}

TEST(CheckRecordedProcess, TheSameExecutableStartedAtAnotherTimeIsAnotherProcess) {
  Sleeper s;
  const std::uint64_t hour = 3600 * 1000;
  // An hour off in either direction must fail, so neither an earlier nor a later start is
  // tolerated at that distance.
  for (std::uint64_t recorded : {s.started_ms() - hour, s.started_ms() + hour}) {
    auto check = check_recorded_process(s.pid(), recorded, sleep_exe);
    EXPECT_EQ(check, ProcessCheck(PidReused{s.pid(), sleep_exe.string()}));
  }
  // A record written a moment after the launch still matches.
  auto check = check_recorded_process(s.pid(), s.started_ms() + 1500, sleep_exe);
  EXPECT_TRUE(std::holds_alternative<StillRunning>(check)) << process_check_text(check);
}

TEST(CheckRecordedProcess, AnExecutableReachedThroughALinkIsTheSameButAVanishedOneIsNot) {
  TempDir dir;
  fs::create_symlink(sleep_exe, dir.path() / "java");
  Sleeper s;
  auto check = check_recorded_process(s.pid(), s.started_ms(), dir.path() / "java");
  EXPECT_TRUE(std::holds_alternative<StillRunning>(check)) << process_check_text(check);

  // Only the link goes away while sleep runs on. The recorded path then no longer leads to the
  // running file, so the same pid and start time are not enough.
  fs::remove(dir.path() / "java");
  check = check_recorded_process(s.pid(), s.started_ms(), dir.path() / "java");
  EXPECT_TRUE(std::holds_alternative<PidReused>(check)) << process_check_text(check);
}

TEST(CheckRecordedProcess, AProcessWhoseExecutableCannotBeReadIsReusedWithoutAPath) {
  // Kernel threads have no executable file.
  auto table = varn::platform::list_processes();
  // The start time must be known, because it is passed on unchanged and leaves the missing
  // executable as the deciding difference.
  auto thread = std::find_if(table.begin(), table.end(), [](const auto& p) {
    return !p.exe && p.started_ms && p.pid != static_cast<std::uint32_t>(::getpid());
  });
  if (thread == table.end()) GTEST_SKIP() << "no process without an executable on this machine";
  auto check = check_recorded_process(thread->pid, *thread->started_ms, sleep_exe);
  EXPECT_EQ(check, ProcessCheck(PidReused{thread->pid, std::nullopt}));
  EXPECT_EQ(process_check_text(check), "PidReused { pid: " + std::to_string(thread->pid) + ", running: None }");
}

TEST(ProcessCheckText, QuotesAndEscapesThePath) {
  EXPECT_EQ(process_check_text(ProcessGone{}), "ProcessGone");
  // Every backslash and every quote in the path gains a backslash in the text, on top of the
  // escaping the C++ literals need themselves.
  EXPECT_EQ(process_check_text(PidReused{1234, std::string("C:\\Program Files\\a \"b\".exe")}),
            "PidReused { pid: 1234, running: Some(\"C:\\\\Program Files\\\\a \\\"b\\\".exe\") }");
}

TEST(NormalizeExePath, FoldsSpellingsOnlyWhereFileNamesFoldCase) {
  struct Case {
    const char* path;
    PathCase rules;
    const char* expected;
  } cases[] = {
      {"C:\\Program Files\\Java\\bin\\java.exe", PathCase::insensitive, "c:/program files/java/bin/java.exe"},
      {"\\\\?\\C:\\Java\\bin\\java.exe", PathCase::insensitive, "c:/java/bin/java.exe"},
      {"C:/JAVA/Bin/Java.EXE", PathCase::insensitive, "c:/java/bin/java.exe"},
      {"C:\\ÄÖ\\JAVA.exe", PathCase::insensitive, "c:/äö/java.exe"},
      {"/opt/Java/bin/java", PathCase::sensitive, "/opt/Java/bin/java"},
      {"/opt/odd\\name/java", PathCase::sensitive, "/opt/odd\\name/java"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_exe_path(c.path, c.rules), c.expected) << c.path;

  EXPECT_TRUE(same_executable("C:\\Java\\bin\\java.exe", "c:/java/BIN/java.exe", PathCase::insensitive));
  // On Linux those spellings are different files, and neither exists.
  EXPECT_FALSE(same_executable("/no/Java/java", "/no/java/java", PathCase::sensitive));
}
