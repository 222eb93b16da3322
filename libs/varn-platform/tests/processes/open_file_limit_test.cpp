#include "varn/platform/open_file_limit.hpp"
#include "varn/platform/run_program.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

TEST(OpenFileLimit, TheSoftLimitRisesToTheHardOneAndProgramsStartedGetTheOldOneBack) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  varn::platform::raise_open_file_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, before.rlim_max);
  EXPECT_EQ(raised.rlim_max, before.rlim_max);
  auto child = varn::platform::run_program("/bin/sh", {"-c", "ulimit -Sn; ulimit -Hn"});
  EXPECT_EQ(child.standard_output, "256\n" + std::to_string(before.rlim_max) + "\n");

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}
