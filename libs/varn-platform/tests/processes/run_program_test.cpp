/*
 * Runs short shell scripts through run_program(), which launches a program, gathers both output
 * streams and returns one result when the run is over. The tests pin what that result holds after
 * a plain exit, a signal, a time limit or a failed start. Where a script leaves a sleeper behind,
 * it writes process ids to files in a temporary folder, and the test follows those ids through
 * /proc to see whether the processes are running, zombies or gone.
 */
#include "varn/platform/run_program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using varn::platform::run_program;
using varn::platform::RunProgramError;

namespace {

using TempDir = varn::test_support::TempFolder;

// True while the process exists and has not yet been reaped or turned zombie.
bool process_alive(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The program name stands in parentheses and may itself contain spaces or a closing one, so the
  // last one is sought. In "12 (a) b) S 1" it is the one after b, and the state S stands two
  // characters on.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The one-letter state of /proc/<pid>/stat ('Z' for a zombie), or 0 once the id is gone.
char process_state(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// Polls for up to 3000 × 10 ms, about 30 seconds, and returns the first word of the file. A
// missing file and an empty one both count as not written yet; a timeout gives an empty text.
std::string wait_for_text(const fs::path& file) {
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    std::ifstream(file) >> text;
    if (!text.empty()) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace

TEST(RunProgram, PassesArgumentsVerbatimAndCapturesBothStreamsAndTheExitCode) {
  // The argument "sh" after the script becomes $0, so "$@" starts at "two words". printf repeats
  // its format for each argument, which makes the borders between them visible.
  auto run = run_program("/bin/sh",
                         {"-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "two words", "$(touch x)", "'q'"});
  EXPECT_EQ(run.standard_output, "two words|$(touch x)|'q'|");
  EXPECT_EQ(run.standard_error, "oops\n");
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.signal, std::nullopt);
  EXPECT_FALSE(run.timed_out);
}

TEST(RunProgram, GivesTheChildAnEmptyStandardInput) {
  // cat ends when its input does, so an input left open would show up as a timeout instead of
  // hanging the test.
  auto run = run_program("/bin/cat", {}, {.time_limit = std::chrono::seconds(20)});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.standard_output, "");
  EXPECT_EQ(run.exit_code, 0);
}

TEST(RunProgram, ReadsBothPipesTogetherSoAFullStandardErrorCannotStallIt) {
  // Far more than a pipe holds, on standard error first: reading one stream at a time would hang.
  auto run = run_program("/bin/sh", {"-c", "head -c 4000000 /dev/zero >&2; head -c 3000000 /dev/zero"},
                         {.time_limit = std::chrono::seconds(60)});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.standard_error.size(), 4'000'000u);
  EXPECT_EQ(run.standard_output.size(), 3'000'000u);
}

TEST(RunProgram, KillsTheChildAndWhatItStartedOnceTheTimeLimitPasses) {
  TempDir dir;
  auto pid_file = dir.path() / "pid";
  auto started = std::chrono::steady_clock::now();
  auto run = run_program("/bin/sh", {"-c", "sleep 60 & echo $! > \"$1\"; echo waiting; wait", "sh", pid_file.string()},
                         {.time_limit = std::chrono::milliseconds(500)});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.signal, SIGKILL);
  // A run ended by a signal has no exit code; the two fields are not filled together.
  EXPECT_EQ(run.exit_code, std::nullopt);
  EXPECT_EQ(run.standard_output, "waiting\n");  // what came before the limit is kept
  // The sleeper holds standard output open for 60 seconds, so a run that waited for it to finish
  // would take longer than this.
  EXPECT_LT(took, std::chrono::seconds(30));

  std::string sleeper;
  std::ifstream(pid_file) >> sleeper;
  ASSERT_FALSE(sleeper.empty());
  // The kill is carried out after the call that sends it, so the sleeper gets up to two seconds to
  // go.
  for (int i = 0; i < 100 && process_alive(sleeper); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(process_alive(sleeper));
}

TEST(RunProgram, TheProgramHoldsNoDescriptorOfOursButItsThreeStreams) {
  // A descriptor opened without close-on-exec, as a library might open one.
  const int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  ASSERT_GE(stray, 100);
  auto run = run_program("/bin/sh",
                         {"-c", "test -e /proc/self/fd/" + std::to_string(stray) + " && echo leaked || echo closed"});
  ::close(stray);
  EXPECT_EQ(run.standard_output, "closed\n");
  EXPECT_EQ(run.exit_code, 0);
}

TEST(RunProgram, ReportsTheSignalThatEndedTheChild) {
  auto run = run_program("/bin/sh", {"-c", "kill -TERM $$"});
  EXPECT_EQ(run.signal, SIGTERM);
  EXPECT_EQ(run.exit_code, std::nullopt);
  EXPECT_FALSE(run.timed_out);
}

TEST(RunProgram, FailsWhenTheProgramCannotBeStarted) {
  TempDir dir;
  // A file made by a stream gets no execute permission, which is all this case needs.
  std::ofstream(dir.path() / "not-executable") << "#!/bin/sh\n";
  struct Case {
    fs::path program;
    std::string message;
  } cases[] = {
      {dir.path() / "missing", "cannot start program: No such file or directory"},
      {dir.path() / "not-executable", "cannot start program: Permission denied"},
      {"sh", "cannot start program: No such file or directory"},  // not searched on PATH
  };
  for (const auto& c : cases) {
    try {
      run_program(c.program, {});
      ADD_FAILURE() << c.program << " started";
    } catch (const RunProgramError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.program;
    }
  }
}

TEST(RunProgram, KeepsAnEndedChildUnreapedWhileWhatItStartedHoldsTheOutputSoItsIdCannotBeReused) {
  TempDir dir;
  const auto shell_file = dir.path() / "shell", sleeper_file = dir.path() / "sleeper";
  // The shell ends at once; the sleeper it leaves behind keeps standard output open.
  const std::vector<std::string> args = {"-c", "echo $$ > \"$1\"; sleep 60 & echo $! > \"$2\"; exit 3", "sh",
                                         shell_file.string(), sleeper_file.string()};
  // Still '?' after the join if the ids never appeared, which fails the check below.
  char shell_state = '?';
  std::thread watcher([&] {
    const std::string shell = wait_for_text(shell_file), sleeper = wait_for_text(sleeper_file);
    if (shell.empty() || sleeper.empty()) return;
    for (int i = 0; i < 3000; ++i) {
      shell_state = process_state(shell);
      // Both states are final: Z is the zombie wanted here, 0 means the id was given up too early.
      if (shell_state == 'Z' || shell_state == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(std::stoi(sleeper), SIGKILL);  // lets the run end
  });
  // The watcher can take about 90 seconds at worst, three waits of 30, so this longer limit does
  // not cut in before it.
  auto run = run_program("/bin/sh", args, {.time_limit = std::chrono::seconds(120)});
  watcher.join();
  EXPECT_EQ(shell_state, 'Z') << "the ended shell must stay a zombie of ours until the run is over";
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 3);

  // At the time limit the leftovers of an ended child are still killed through its group.
  std::filesystem::remove(sleeper_file);
  auto limited = run_program("/bin/sh", args, {.time_limit = std::chrono::seconds(5)});
  EXPECT_TRUE(limited.timed_out);
  // The file of the first run was removed, so this can only be the id of the second sleeper.
  const std::string sleeper = wait_for_text(sleeper_file);
  ASSERT_FALSE(sleeper.empty());
  for (int i = 0; i < 100 && process_alive(sleeper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(process_alive(sleeper));
}
