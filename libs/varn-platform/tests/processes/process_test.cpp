/*
 * Launches real programs through spawn_process() and checks what comes back from them: their
 * pipes, exit status, group and handles. A test takes the pipes from the ChildProcess, reads or
 * writes them and then calls wait(), while a ProcessHandle opened by id watches a process apart
 * from the object that owns it. Most children are a shell or a long sleep, so a test decides
 * itself when they end. For one test the test binary launches itself again, and an environment
 * variable turns that copy into a launcher before any test could run.
 */
#include "varn/platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using varn::platform::ChildProcess;
using varn::platform::PipeCancel;
using varn::platform::ProcessError;
using varn::platform::ProcessHandle;
using varn::platform::ProcessSpec;
using varn::platform::spawn_process;

namespace {

// Reads until a read gives zero bytes or fails, and the two look the same to the caller. The end
// comes once every holder of the writing side has closed it, so this blocks while a leftover
// process still keeps the pipe.
std::string read_all(varn::platform::PipeReader& pipe) {
  std::string out;
  char buf[4096];
  for (auto n = pipe.read(buf); n && *n > 0; n = pipe.read(buf)) out.append(buf, *n);
  return out;
}

// Takes one byte at a time so that nothing after the newline is lost to a later read. The newline
// is dropped; an end or an error returns what came before it.
std::string read_line(varn::platform::PipeReader& pipe) {
  std::string out;
  char c;
  for (auto n = pipe.read({&c, 1}); n && *n == 1 && c != '\n'; n = pipe.read({&c, 1})) out.push_back(c);
  return out;
}

// Polls every 10 ms because a kill takes effect some time after the call returns. The process is
// looked at before the clock, so one already gone counts as gone even with a limit of zero.
bool gone_within(const ProcessHandle& h, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (h.alive()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Run as a separate program by the test below: launches a shell that leaves a
// grandchild behind, prints both ids and waits to be killed.
int run_as_launcher_if_asked() {
  if (!std::getenv("VARN_PROCESS_TEST_LAUNCHER")) return 0;
  // The shell starts one sleep in the background and then becomes the second one through exec, so
  // the id of the child stays valid and $! names the grandchild.
  auto child = spawn_process({"/bin/sh", {"-c", "sleep 1000 & echo $!; exec sleep 1000"}, {}});
  auto out = child->take_stdout();
  std::string line = std::to_string(child->id()) + " " + read_line(out) + "\n";
  // Written straight to the descriptor: this process ends by SIGKILL, which would lose text still
  // held in a stream buffer.
  if (::write(1, line.data(), line.size()) < 0) ::_exit(1);
  // A handled signal makes pause() return, hence the loop. Never leaving this function also keeps
  // the child object from being destroyed, so only the kill can end the group.
  for (;;) ::pause();
}
// Initialised before main() runs the tests. In the relaunched copy the call does not return, so
// that copy never reaches them; in a normal run it yields 0 at once.
const int launcher_mode = run_as_launcher_if_asked();

using TempDir = varn::test_support::TempFolder;

}  // namespace

TEST(SpawnProcess, PipesAllThreeStreamsAndReportsTheExitCode) {
  auto child = spawn_process({"/bin/sh", {"-c", "read line; echo \"out:$line\"; echo err >&2; exit 3"}, {}});
  ASSERT_GT(child->id(), 0u);
  {
    auto in = child->take_stdin();
    ASSERT_TRUE(in.write_all("hello\n"));
  }
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  // Reading one stream to its end before the other works here because each carries a few bytes. If
  // standard error filled its pipe, the child would block and this read would never see the end.
  EXPECT_EQ(read_all(out), "out:hello\n");
  EXPECT_EQ(read_all(err), "err\n");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(status->signal);
}

TEST(SpawnProcess, RunsInTheWorkingFolderWithRelativeProgramsResolvedAgainstOurs) {
  TempDir dir;
  // A relative program names a file relative to where we stand, not the child's folder.
  fs::path sh = fs::relative("/bin/sh", fs::current_path());
  auto child = spawn_process({sh, {"-c", "pwd"}, dir.path()});
  auto out = child->take_stdout();
  // The shell prints its folder with links resolved, so the expected path is made canonical too.
  EXPECT_EQ(read_all(out), fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(child->wait()->code, 0);
}

TEST(SpawnProcess, ReportsExecFailuresAtLaunchInsteadOfAsAnExitCode) {
  TempDir dir;
  fs::path plain = dir.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  // With no execute bit set at all, the launch is refused even for root.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    ProcessSpec spec;
    int errno_value;
    std::string text;
  } cases[] = {
      {"missing program", {dir.path() / "nope", {}, {}}, ENOENT, "no such file or directory"},
      {"not executable", {plain, {}, {}}, EACCES, "permission denied"},
      {"a folder", {dir.path(), {}, {}}, EACCES, "permission denied"},
      {"missing folder",
       {"/bin/sh", {"-c", "true"}, dir.path() / "gone"},
       ENOENT,
       "could not enter the working folder: no such file or directory"},
  };
  // The last case shares ENOENT with the first though its program exists; the text in front of the
  // system's message is what tells a bad working folder from a missing program.
  for (const auto& c : cases) {
    try {
      spawn_process(c.spec);
      ADD_FAILURE() << c.name << ": launched";
    } catch (const ProcessError& e) {
      EXPECT_EQ(e.code().value(), c.errno_value) << c.name;
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
    }
  }
}

TEST(ChildProcess, TerminateEndsTheProcessWithExitCodeOne) {
  auto child = spawn_process({"/bin/sleep", {"1000"}, {}});
  EXPECT_FALSE(child->try_wait());
  EXPECT_TRUE(child->terminate());
  auto status = child->wait();
  ASSERT_TRUE(status);
  // A forced end has a code of its own: 1, not the 128 + 9 = 137 that the convention for signals
  // would give. The signal is still reported beside it.
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ChildProcess, TellsItHasExitedWhileAnotherThreadWaitsAndLeavesTheStatusToTheWaiter) {
  auto child = spawn_process({"/bin/sh", {"-c", "read line; exit 7"}, {}});
  std::optional<varn::platform::ExitStatus> seen;
  std::thread waiter([&] { seen = child->wait(); });
  // The shell is blocked reading its input until the pipe is closed below, so this cannot race
  // with its exit.
  EXPECT_FALSE(child->has_exited());
  child->take_stdin().close();  // the shell's read ends, then the shell
  while (!child->has_exited()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The waiter writes the status without a lock, so it may be read only after the join, even
  // though the exit is already known.
  waiter.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->code, 7);
  EXPECT_TRUE(child->has_exited());
}

TEST(ChildProcess, AForcedEndReportsExitCodeOneEvenWhenTheWaiterSeesTheDeathFirst) {
  // The child shares a processor with the thread that kills it, so the dying child tends
  // to run before the killing call has returned, while a waiter on another processor
  // collects the exit at once.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two processors";
  int first = -1, second = -1;
  // Picks the first two processors this process is allowed to use, which need not be 0 and 1: with
  // 2 and 5 allowed, first becomes 2 and second 5.
  for (int cpu = 0; cpu < CPU_SETSIZE && second < 0; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    (first < 0 ? first : second) = cpu;
  }
  auto pin = [](pid_t who, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(who, sizeof one, &one) == 0;
  };
  // The work runs in a thread of its own so that the pinning ends with it and does not stay on the
  // thread that runs the other tests.
  std::thread([&] {
    ASSERT_TRUE(pin(0, first));
    // The order of death and return is a matter of timing, so one good round would prove little.
    for (int round = 0; round < 100; ++round) {
      auto child = spawn_process({"/bin/sleep", {"1000"}, {}});
      ASSERT_TRUE(pin(static_cast<pid_t>(child->id()), first));
      std::optional<varn::platform::ExitStatus> seen;
      std::thread waiter([&] {
        pin(0, second);
        seen = child->wait();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the waiter is blocked by now
      ASSERT_TRUE(child->terminate());
      waiter.join();
      ASSERT_TRUE(seen);
      // A waiter that took the exit for a foreign SIGKILL would report 137 here.
      ASSERT_EQ(seen->code, 1) << "round " << round;
    }
  }).join();
}

TEST(ChildProcess, ASignalOtherThanOursReportsTheShellConventionCode) {
  auto child = spawn_process({"/bin/sleep", {"1000"}, {}});
  ::kill(static_cast<pid_t>(child->id()), SIGTERM);
  auto status = child->wait();
  ASSERT_TRUE(status);
  // SIGTERM is 15, so the code is 143.
  EXPECT_EQ(status->code, 128 + SIGTERM);
  // The exit is remembered: asking again gives the same answer.
  EXPECT_EQ(child->try_wait()->code, 128 + SIGTERM);
}

TEST(ChildProcess, EndingTheRunKillsWhatTheProcessLeftBehind) {
  auto child = spawn_process({"/bin/sh", {"-c", "sleep 1000 & echo $!; exit 0"}, {}});
  auto out = child->take_stdout();
  // Opened while the sleeper still runs, so the handle names that process and not a later owner of
  // the same id.
  auto grandchild = ProcessHandle::open(static_cast<std::uint32_t>(std::stoul(read_line(out))));
  ASSERT_TRUE(grandchild);
  EXPECT_EQ(child->wait()->code, 0);
  // Waiting collects the shell alone; the sleeper goes on until end_group() is called.
  EXPECT_TRUE(grandchild->alive());
  child->end_group();
  EXPECT_TRUE(gone_within(*grandchild, std::chrono::seconds(5)));
}

TEST(ChildProcess, DroppingTheHandleEndsARunningProcess) {
  auto child = spawn_process({"/bin/sleep", {"1000"}, {}});
  // The child object is destroyed below, so its end has to be watched through a separate handle.
  auto handle = ProcessHandle::open(child->id());
  ASSERT_TRUE(handle);
  child.reset();
  EXPECT_TRUE(gone_within(*handle, std::chrono::seconds(5)));
}

TEST(ChildProcess, TheWholeGroupDiesWhenTheLaunchingProgramIsKilled) {
  ::setenv("VARN_PROCESS_TEST_LAUNCHER", "1", 1);
  // The filter excludes every test, so a copy that missed the launcher mode would end without
  // running this test again. The variable is removed right after the launch, which keeps it from
  // children started later.
  auto launcher = spawn_process({"/proc/self/exe", {"--gtest_filter=-*"}, {}});
  ::unsetenv("VARN_PROCESS_TEST_LAUNCHER");
  auto out = launcher->take_stdout();
  std::istringstream ids(read_line(out));
  std::uint32_t child_pid = 0, grandchild_pid = 0;
  // A line such as "4711 4712" fills both ids. If the launcher printed nothing they stay 0, which
  // open() refuses, and the assertion below stops the test.
  ids >> child_pid >> grandchild_pid;
  auto child = ProcessHandle::open(child_pid);
  auto grandchild = ProcessHandle::open(grandchild_pid);
  ASSERT_TRUE(child && grandchild);
  ASSERT_TRUE(child->alive() && grandchild->alive());

  ASSERT_TRUE(launcher->terminate());  // SIGKILL: no clean-up code of its own runs
  EXPECT_EQ(launcher->wait()->code, 1);
  EXPECT_TRUE(gone_within(*child, std::chrono::seconds(10)));
  EXPECT_TRUE(gone_within(*grandchild, std::chrono::seconds(10)));
  // Nothing of the killed launcher keeps its output open.
  EXPECT_EQ(read_all(out), "");
}

TEST(ProcessHandle, SignalsReachTheOpenedProcessOnly) {
  auto child = spawn_process({"/bin/sleep", {"1000"}, {}});
  auto handle = ProcessHandle::open(child->id());
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->alive());
  EXPECT_TRUE(handle->terminate());
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(handle->alive());  // exited, though not reaped yet
  child->end_group();
  // Once reaped, the id may pass to another process; the handle never reaches it.
  EXPECT_FALSE(handle->terminate());
  // For kill() an id of 0 means the caller's own process group, so it must not become a handle.
  EXPECT_FALSE(ProcessHandle::open(0));
}

TEST(SpawnProcess, WritingToAProcessThatHasGoneFailsInsteadOfEndingUs) {
  auto child = spawn_process({"/bin/true", {}, {}});
  auto in = child->take_stdin();
  // The reading side has to be closed first; while it was open, the pipe would simply accept the
  // bytes.
  child->wait();
  auto written = in.write(std::string_view("x\n"));
  ASSERT_FALSE(written);
  // By default a write to a pipe without a reader raises SIGPIPE, which would end the test
  // program; the error must arrive as a value instead.
  EXPECT_EQ(written.error().os_code(), EPIPE);
}

TEST(PipeIo, BlockedReadsAndWritesGiveUpWhenCancelled) {
  // A child that never reads its input and keeps its output open without writing.
  auto child = spawn_process({"/bin/sleep", {"1000"}, {}});
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  PipeCancel cancel;
  EXPECT_FALSE(cancel.cancelled());

  std::string read_error, write_error;
  // Atomic because the main thread polls it while the writer adds to it. The two error texts need
  // no such care, as they are read after the joins.
  std::atomic<std::size_t> written{0};
  std::thread reader([&] {
    char buf[64];
    auto n = out.read(buf, cancel);
    read_error = n ? "read " + std::to_string(*n) : n.error().message();
  });
  std::thread writer([&] {
    std::string block(1 << 16, 'x');
    for (;;) {
      auto n = in.write(block, cancel);
      if (!n) {
        write_error = n.error().message();
        break;
      }
      written += *n;
    }
  });
  // The writer fills the pipe and then waits in its next write; the reader waits from the start.
  while (written.load() == 0) std::this_thread::yield();
  // One cancel has to wake both threads, each waiting on a different pipe and in a different
  // direction.
  cancel.cancel();
  reader.join();
  writer.join();
  EXPECT_TRUE(cancel.cancelled());
  EXPECT_EQ(read_error, "cancelled");
  EXPECT_EQ(write_error, "cancelled");
  EXPECT_GT(written.load(), 0u);  // the pipe took what it could hold before the writer waited
}

TEST(PipeIo, ReadsTheStreamToItsEndAndWritesReportAGoneReader) {
  // head stops after five bytes without needing the end of input, so the writing side can stay
  // open for the failing write at the end.
  auto child = spawn_process({"/bin/sh", {"-c", "head -c 5; echo done"}, {}});
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  PipeCancel cancel;
  auto sent = in.write(std::string_view("hello"), cancel);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 5u);
  std::string got;
  char buf[16];
  auto n = out.read(buf, cancel);
  for (; n && *n > 0; n = out.read(buf, cancel)) got.append(buf, *n);
  // A zero-byte read and a failed one both leave the loop; only this check tells the end of the
  // stream from an error.
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(got, "hellodone\n");
  child->wait();
  auto gone = in.write(std::string_view("x"), cancel);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_code(), EPIPE);
}

TEST(PipeIo, ATakenPipeLeavesAnEmptyOneThatFailsInsteadOfCrashing) {
  auto child = spawn_process({"/bin/true", {}, {}});
  auto out = child->take_stdout();
  // The first call moves the pipe out, so the second gets one that tests false and whose reads and
  // writes return errors.
  auto again = child->take_stdout();
  EXPECT_TRUE(out);
  EXPECT_FALSE(again);
  char buf[4];
  EXPECT_FALSE(again.read(buf));
  auto in = child->take_stdin();
  auto in_again = child->take_stdin();
  EXPECT_TRUE(in);
  EXPECT_FALSE(in_again);
  EXPECT_FALSE(in_again.write(std::string_view("x")));
}

TEST(SpawnProcess, TheProgramHoldsNoDescriptorOfOursButItsThreeStreams) {
  // A descriptor opened without close-on-exec, as a library might open one.
  const int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  ASSERT_GE(stray, 100);
  // The shell looks into its own descriptor table, so the answer shows what survived the exec.
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(stray) + " && echo leaked || echo closed";
  auto child = spawn_process({"/bin/sh", {"-c", probe}, {}});
  auto out = child->take_stdout();
  EXPECT_EQ(read_all(out), "closed\n");
  ::close(stray);
}

TEST(SpawnProcess, AProcessStartedFromAThreadThatEndsKeepsRunning) {
  // The parent-death signal follows the thread that forked: the launch must not be it.
  std::unique_ptr<ChildProcess> child;
  pid_t launcher = 0;
  std::thread([&] {
    launcher = ::gettid();
    // The shell waits for a line before it answers, so a reply sent after the thread has ended
    // proves that it outlived the thread.
    child = spawn_process({"/bin/sh", {"-c", "read line; echo \"$line\"; exec sleep 1000"}, {}});
  }).join();
  // The thread is gone from the process once its exit, and any signal it sends, is done.
  const fs::path task = "/proc/self/task/" + std::to_string(launcher);
  while (fs::exists(task)) std::this_thread::yield();
  // A child killed by then cannot answer.
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  ASSERT_TRUE(in.write(std::string_view("alive\n")));
  char answer[6] = {};
  auto n = out.read(answer);
  ASSERT_TRUE(n);
  // The buffer holds exactly the six bytes of the answer and no terminator, so the length has to
  // come from the read.
  EXPECT_EQ(std::string_view(answer, *n), "alive\n");
  EXPECT_FALSE(child->has_exited());
}
