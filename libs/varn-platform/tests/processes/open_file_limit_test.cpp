#include "varn/platform/open_file_limit.hpp"
#include "varn/platform/run_program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "varn/test_support/open_file_limit.hpp"

namespace {

// Each test starts from a soft limit of 256 under a higher hard one, and ends with the limits
// this process had.
class OpenFileLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before_), 0);
    if (before_.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    lowered_.emplace(256);
    ASSERT_TRUE(lowered_->held());
  }

  rlimit before_{};
  std::optional<varn::test_support::ScopedOpenFileLimit> lowered_;
};

}  // namespace

TEST_F(OpenFileLimit, TheSoftLimitRisesToTheHardOneAndProgramsStartedGetTheOldOneBack) {
  varn::platform::raise_open_file_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, before_.rlim_max);
  EXPECT_EQ(raised.rlim_max, before_.rlim_max);
  auto child = varn::platform::run_program("/bin/sh", {"-c", "ulimit -Sn; ulimit -Hn"});
  EXPECT_EQ(child.standard_output, "256\n" + std::to_string(before_.rlim_max) + "\n");
}

// The case the raise is for: every descriptor under the old limit taken. The child's streams
// are placed above them before its limit goes back down.
TEST_F(OpenFileLimit, AProgramStartsWhileEveryDescriptorUnderTheOldLimitIsHeld) {
  varn::platform::raise_open_file_limit();

  std::vector<int> held;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fd >= 256) {
      ::close(fd);
      break;
    }
    held.push_back(fd);
  }
  ASSERT_FALSE(held.empty());
  varn::platform::ProgramResult run;
  std::string failure;
  try {
    run = varn::platform::run_program("/bin/true", {});
  } catch (const varn::platform::RunProgramError& e) {
    failure = e.what();
  }
  for (int fd : held) ::close(fd);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(run.exit_code, 0);
}
