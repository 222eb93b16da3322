/*
 * Starts programs that are meant to run on without their starter and checks what reaches them:
 * whole arguments, a PATH search and no stray descriptors. There is no pipe to read from, so each
 * started script leaves its findings in a file that the test polls for. start_detached_program
 * returns an error text, or nothing when the launch worked.
 */
#include "varn/platform/detached_program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "varn/test_support/files.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using varn::test_support::slurp;
using varn::test_support::TempFolder;

TEST(DetachedProgram, PassesEachArgumentWholeWithoutAShellAndDoesNotWait) {
  const TempFolder temp("varn-detached");
  const fs::path& dir = temp.path();
  fs::path script = dir / "record-args";
  fs::path out = dir / "args.txt";
  {
    std::ofstream s(script);
    // Waits a little so that a caller that waited would be noticed by the elapsed time.
    s << "#!/bin/sh\nsleep 1.5\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" << out.string()
      << ".tmp\"\nmv \"" << out.string() << ".tmp\" \"" << out.string() << "\"\n";
  }
  // The inner scope has closed the script by now; Linux refuses to execute a file that is still
  // open for writing.
  fs::permissions(script, fs::perms::owner_all);

  auto t0 = std::chrono::steady_clock::now();
  // A shell would split the first argument at the semicolon and expand the second, so both must
  // arrive unchanged.
  auto error = varn::platform::start_detached_program(script.string(), {"/srv/My Server; rm -rf x", "$HOME"});
  auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(error, std::nullopt);
  // The script sleeps 1.5 seconds, so a call that waited for it could not finish within one.
  EXPECT_LT(elapsed, 1000ms);

  // The script writes to a .tmp name and then renames it, so once out exists it is complete. The
  // wait is at most about 20 seconds.
  for (int i = 0; i < 400 && !fs::exists(out); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slurp(out), "[/srv/My Server; rm -rf x]\n[$HOME]\n");
  // The child is reaped for us: looked at without reaping, no child of ours is left.
  auto no_children = [] {
    siginfo_t info{};
    // WNOWAIT leaves an exited child uncollected, so this look cannot do the reaping itself;
    // ECHILD means there is no child left.
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
  };
  bool reaped = false;
  for (int i = 0; i < 200 && !(reaped = no_children()); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(reaped);
}

TEST(DetachedProgram, ReportsAProgramThatCannotBeStarted) {
  auto error = varn::platform::start_detached_program("varn-no-such-program-anywhere", {"x"});
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("os error 2"), std::string::npos) << *error;
}

TEST(DetachedProgram, FindsTheProgramOnThePathAndGivesItNoDescriptorOfOursButItsThreeStreams) {
  const TempFolder temp("varn-detached-fd");
  const fs::path& dir = temp.path();
  fs::path out = dir / "fd.txt";
  // A descriptor opened without close-on-exec, as a library might open one.
  const int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  ASSERT_GE(stray, 100);
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(stray) +
                            " && r=leaked || r=closed; echo $r > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"";
  // With sh -c, the first argument after the script becomes $0, so the probe gets its output path
  // that way.
  auto error = varn::platform::start_detached_program("sh", {"-c", probe, out.string()});
  ::close(stray);
  ASSERT_EQ(error, std::nullopt);
  for (int i = 0; i < 400 && !fs::exists(out); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slurp(out), "closed\n");
}
