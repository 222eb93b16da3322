/*
 * Launches real programs, mainly /bin/sh and /bin/sleep, and follows them through their pipes,
 * exit status and death. spawn_process returns a ChildProcess whose stream ends are taken out one
 * by one; wait() yields the exit status, and end_group() or dropping the object ends what is left.
 * ProcessHandle watches a process by id independently of that object, which lets the tests see
 * grandchildren and processes whose ChildProcess is gone. The launcher test runs this same binary
 * again in a special mode chosen by an environment variable.
 */
#include "varn/platform/process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using varn::platform::ChildProcess;
using varn::platform::PipeCancel;
using varn::platform::ProcessError;
using varn::platform::ProcessHandle;
using varn::platform::ProcessSpec;
using varn::platform::spawn_process;

namespace {

// Returns at end of stream, which comes once the last process holding the write end has closed it.
// A surviving background process that inherited the pipe would keep this blocked.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe and lost to a
// later reader.
std::string read_line(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A pipe may accept fewer bytes than offered, so the part taken is cut off the front and the
    // rest is offered again.
    ssize_t n = ::write(fd, text.data(), text.size());
    ASSERT_GT(n, 0);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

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
  // In a normal test run the variable is absent, and returning at once lets the program go on to
  // its tests.
  if (!std::getenv("VARN_PROCESS_TEST_LAUNCHER")) return 0;
  // The exec makes the second sleep take over the shell's process, so child->id() keeps naming a
  // running process while $! names the background one.
  auto child = spawn_process({"/bin/sh", {"-c", "sleep 1000 & echo $!; exec sleep 1000"}, {}});
  auto out = child->take_stdout();
  std::string line = std::to_string(child->id()) + " " + read_line(out.get()) + "\n";
  if (::write(1, line.data(), line.size()) < 0) ::_exit(1);
  // pause() returns after a handled signal, hence the loop; the function never returns in launcher
  // mode.
  for (;;) ::pause();
}
// Initialising this global runs the check before main, so a launcher never gets as far as running
// tests.
const int launcher_mode = run_as_launcher_if_asked();

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "varn-process-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // Passing an error_code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

TEST(SpawnProcess, PipesAllThreeStreamsAndReportsTheExitCode) {
  auto child = spawn_process({"/bin/sh", {"-c", "read line; echo \"out:$line\"; echo err >&2; exit 3"}, {}});
  ASSERT_GT(child->id(), 0u);
  {
    auto in = child->take_stdin();
    write_all(in.get(), "hello\n");
  }
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  // Reading one stream to its end before the other works because the child writes just four bytes
  // to stderr. Output larger than the pipe's capacity would block the child and with it this read.
  EXPECT_EQ(read_all(out.get()), "out:hello\n");
  EXPECT_EQ(read_all(err.get()), "err\n");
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
  // pwd may print the path with links resolved, so the expected folder is made canonical too.
  EXPECT_EQ(read_all(out.get()), fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(child->wait()->code, 0);
}

TEST(SpawnProcess, ReportsExecFailuresAtLaunchInsteadOfAsAnExitCode) {
  TempDir dir;
  fs::path plain = dir.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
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
  for (const auto& c : cases) {
    try {
      spawn_process(c.spec);
      ADD_FAILURE() << c.name << ": launched";
    } catch (const ProcessError& e) {
      // The missing program and the missing folder both give ENOENT; the text is what tells them
      // apart.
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
  // Our own terminate() reports 1, not the 128 + 9 = 137 that the shell convention would give for
  // SIGKILL. The signal itself is still recorded.
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ChildProcess, TellsItHasExitedWhileAnotherThreadWaitsAndLeavesTheStatusToTheWaiter) {
  auto child = spawn_process({"/bin/sh", {"-c", "read line; exit 7"}, {}});
  std::optional<varn::platform::ExitStatus> seen;
  std::thread waiter([&] { seen = child->wait(); });
  // The shell is blocked reading its input, which we still hold open, so it cannot have exited
  // yet.
  EXPECT_FALSE(child->has_exited());
  child->take_stdin().reset();  // the shell's read ends, then the shell
  while (!child->has_exited()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
  // Asks which processors this thread may use, which can be fewer than the machine has.
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two processors";
  int first = -1, second = -1;
  // Takes the two lowest permitted processors: with 2, 5 and 7 allowed, first becomes 2 and second
  // 5, and the loop stops.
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
  // The pinning is done on a thread of its own, so the main test thread keeps its processor set
  // for later tests.
  std::thread([&] {
    ASSERT_TRUE(pin(0, first));
    // The order being tested depends on timing, so one round proves little; a hundred give it many
    // chances to occur.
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
  // Just the first line is read: the background sleep inherited this pipe and keeps it open, so
  // reading to the end would hang.
  auto grandchild = ProcessHandle::open(static_cast<std::uint32_t>(std::stoul(read_line(out.get()))));
  ASSERT_TRUE(grandchild);
  EXPECT_EQ(child->wait()->code, 0);
  // Collecting the shell's exit leaves its group alone; the grandchild lives until end_group().
  EXPECT_TRUE(grandchild->alive());
  child->end_group();
  EXPECT_TRUE(gone_within(*grandchild, std::chrono::seconds(5)));
}

TEST(ChildProcess, DroppingTheHandleEndsARunningProcess) {
  auto child = spawn_process({"/bin/sleep", {"1000"}, {}});
  // This second handle is opened first because the id can no longer be asked for once child is
  // reset.
  auto handle = ProcessHandle::open(child->id());
  ASSERT_TRUE(handle);
  child.reset();
  EXPECT_TRUE(gone_within(*handle, std::chrono::seconds(5)));
}

TEST(ChildProcess, TheWholeGroupDiesWhenTheLaunchingProgramIsKilled) {
  ::setenv("VARN_PROCESS_TEST_LAUNCHER", "1", 1);
  // Starts this same test program. The variable is set just around the launch so that later
  // children do not become launchers, and the filter excludes the tests.
  auto launcher = spawn_process({"/proc/self/exe", {"--gtest_filter=-*"}, {}});
  ::unsetenv("VARN_PROCESS_TEST_LAUNCHER");
  auto out = launcher->take_stdout();
  // The launcher prints its child's id and then the grandchild's, separated by a space.
  std::istringstream ids(read_line(out.get()));
  std::uint32_t child_pid = 0, grandchild_pid = 0;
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
  EXPECT_EQ(read_all(out.get()), "");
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
  // Id 0 gives no handle; to kill() it would mean the caller's whole process group.
  EXPECT_FALSE(ProcessHandle::open(0));
}

TEST(SpawnProcess, WritingToAProcessThatHasGoneFailsInsteadOfEndingUs) {
  auto child = spawn_process({"/bin/true", {}, {}});
  auto in = child->take_stdin();
  child->wait();
  // Writing to a pipe with no reader raises SIGPIPE, which by default ends the program. Getting
  // past this call with EPIPE shows that the signal did not do so.
  ssize_t n = ::write(in.get(), "x\n", 2);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(PipeIo, BlockedReadsAndWritesGiveUpWhenCancelled) {
  // A child that never reads its input and keeps its output open without writing.
  auto child = spawn_process({"/bin/sleep", {"1000"}, {}});
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  PipeCancel cancel;
  EXPECT_FALSE(cancel.cancelled());

  // The threads write these and the test reads them after both joins, so no lock is needed.
  std::ptrdiff_t read_result = 0, write_result = 0;
  std::size_t written = 0;
  std::thread reader([&] {
    char buf[64];
    read_result = varn::platform::read_pipe(out.get(), buf, sizeof buf, cancel);
  });
  std::thread writer([&] {
    std::string block(1 << 16, 'x');
    // The sleeping child never empties the pipe, so a write must eventually wait; a negative
    // result is the way out of this loop.
    for (;;) {
      write_result = varn::platform::write_pipe(in.get(), block.data(), block.size(), cancel);
      if (write_result < 0) break;
      written += static_cast<std::size_t>(write_result);
    }
  });
  // Gives both threads time to block, so that cancel() has to wake them rather than being noticed
  // before they wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel.cancel();
  reader.join();
  writer.join();
  EXPECT_TRUE(cancel.cancelled());
  EXPECT_EQ(read_result, -1);
  EXPECT_EQ(write_result, -1);
  EXPECT_GT(written, 0u);  // the pipe took what it could hold before the writer waited
}

TEST(PipeIo, ReadsTheStreamToItsEndAndWritesReportAGoneReader) {
  auto child = spawn_process({"/bin/sh", {"-c", "head -c 5; echo done"}, {}});
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  PipeCancel cancel;
  // head stops after five bytes, so the shell goes on to echo although our write end stays open.
  ASSERT_EQ(varn::platform::write_pipe(in.get(), "hello", 5, cancel), 5);
  std::string got;
  char buf[16];
  std::ptrdiff_t n;
  while ((n = varn::platform::read_pipe(out.get(), buf, sizeof buf, cancel)) > 0)
    got.append(buf, static_cast<std::size_t>(n));
  // Zero marks the end of the stream, as distinct from the -1 of an error or a cancelled read.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, "hellodone\n");
  child->wait();
  EXPECT_EQ(varn::platform::write_pipe(in.get(), "x", 1, cancel), -1);
  EXPECT_EQ(errno, EPIPE);
}
