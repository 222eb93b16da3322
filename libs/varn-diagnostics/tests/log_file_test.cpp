#include <gtest/gtest.h>

#include <cerrno>

#include "temp_dir.hpp"
#include "varn/diagnostics/logging.hpp"

using namespace varn::diagnostics;
using varn::diagnostics::testing::put;
using varn::diagnostics::testing::slurp;
using varn::diagnostics::testing::TempDir;
namespace fs = std::filesystem;

namespace {

RotatingLogFile open_in(const fs::path& dir, LogOpener opener = open_log_for_append) {
  auto f = RotatingLogFile::open(dir, nullptr, std::move(opener));
  EXPECT_TRUE(f.has_value());
  return std::move(*f);
}

}  // namespace

TEST(LogRotation, AWriteReachingExactlyFourMebibytesStaysAndOneByteMoreRotatesFirst) {
  TempDir tmp;
  auto file = open_in(tmp.path());
  std::string big(LOG_ROTATE_BYTES - 1, 'a');
  ASSERT_EQ(file.write(big), big.size());
  ASSERT_EQ(file.write("b"), 1u);  // exactly 4,194,304 bytes: no rotation
  EXPECT_FALSE(fs::exists(tmp.path() / "varn.1.log"));
  EXPECT_EQ(fs::file_size(tmp.path() / "varn.log"), LOG_ROTATE_BYTES);
  ASSERT_EQ(file.write("c"), 1u);  // would make 4,194,305: rotates first
  EXPECT_EQ(fs::file_size(tmp.path() / "varn.1.log"), LOG_ROTATE_BYTES);
  EXPECT_EQ(slurp(tmp.path() / "varn.log"), "c");
  EXPECT_EQ(file.recorded_size(), 1u);
}

TEST(LogRotation, AnEventLargerThanTheLimitGoesWholeIntoAFreshFileAndTheNextEventRotatesAgain) {
  TempDir tmp;
  auto file = open_in(tmp.path());
  ASSERT_EQ(file.write("first\n"), 6u);
  std::string huge(LOG_ROTATE_BYTES + 100, 'h');
  ASSERT_EQ(file.write(huge), huge.size());
  EXPECT_EQ(slurp(tmp.path() / "varn.1.log"), "first\n");
  EXPECT_EQ(fs::file_size(tmp.path() / "varn.log"), huge.size());
  ASSERT_EQ(file.write("next\n"), 5u);
  EXPECT_EQ(fs::file_size(tmp.path() / "varn.1.log"), huge.size());
  EXPECT_EQ(slurp(tmp.path() / "varn.2.log"), "first\n");
  EXPECT_EQ(slurp(tmp.path() / "varn.log"), "next\n");
}

TEST(LogRotation, RecordsTheLengthOfAnExistingFileAndNeverAsksTheFileSystemAgain) {
  TempDir tmp;
  put(tmp.path() / "varn.log", std::string(LOG_ROTATE_BYTES - 10, 'x'));
  auto file = open_in(tmp.path());
  EXPECT_EQ(file.recorded_size(), LOG_ROTATE_BYTES - 10);
  ASSERT_EQ(file.write("0123456789"), 10u);  // exactly at the limit
  EXPECT_FALSE(fs::exists(tmp.path() / "varn.1.log"));
  // Shrinking the file behind the writer's back does not change its count.
  fs::resize_file(tmp.path() / "varn.log", 0);
  ASSERT_EQ(file.write("y"), 1u);
  EXPECT_TRUE(fs::exists(tmp.path() / "varn.1.log"));
  EXPECT_EQ(slurp(tmp.path() / "varn.log"), "y");
}

TEST(LogRotation, ShiftsTheOlderFilesByOneDiscardingTheOldestAndSkippingAGap) {
  struct Case {
    const char* name;
    bool has1, has2, has3;
    const char* expect1;
    const char* expect2;
    const char* expect3;
  };
  const Case cases[] = {
      {"only varn.log", false, false, false, "current", nullptr, nullptr},
      {"all four", true, true, true, "current", "one", "two"},
      {"varn.2.log missing", true, false, true, "current", "one", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    put(tmp.path() / "varn.log", "current");
    if (c.has1) put(tmp.path() / "varn.1.log", "one");
    if (c.has2) put(tmp.path() / "varn.2.log", "two");
    if (c.has3) put(tmp.path() / "varn.3.log", "three");
    auto file = open_in(tmp.path());
    ASSERT_EQ(file.write(std::string(LOG_ROTATE_BYTES, 'n')), LOG_ROTATE_BYTES);
    EXPECT_EQ(fs::file_size(tmp.path() / "varn.log"), LOG_ROTATE_BYTES);
    const char* expected[] = {c.expect1, c.expect2, c.expect3};
    for (int i = 1; i <= 3; ++i) {
      auto p = tmp.path() / ("varn." + std::to_string(i) + ".log");
      if (expected[i - 1]) EXPECT_EQ(slurp(p), expected[i - 1]) << p;
      else EXPECT_FALSE(fs::exists(p)) << p;
    }
  }
}

TEST(LogRotation, AfterAFailedReopenLaterWritesRetryTheFileWithoutShiftingTheOlderFilesAgain) {
  TempDir tmp;
  put(tmp.path() / "varn.1.log", "one");
  put(tmp.path() / "varn.2.log", "two");
  bool fail_opens = false;
  auto file = open_in(tmp.path(), [&](const fs::path& p, varn::platform::OutputFile& out) {
    return fail_opens ? std::optional(varn::platform::IoError::from_os(EMFILE)) : open_log_for_append(p, out);
  });
  ASSERT_EQ(file.write(std::string(LOG_ROTATE_BYTES, 'a')), LOG_ROTATE_BYTES);

  fail_opens = true;
  varn::platform::IoError error = varn::platform::IoError::from_os(0);
  EXPECT_FALSE(file.write("lost", &error).has_value());  // rotated, reopen failed: this event is lost
  EXPECT_FALSE(file.has_handle());
  EXPECT_EQ(error.os_code(), EMFILE);
  // Events while the file cannot be opened are dropped as written; nothing moves again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(file.write(std::string(LOG_ROTATE_BYTES, 'z')), LOG_ROTATE_BYTES);
  EXPECT_EQ(fs::file_size(tmp.path() / "varn.1.log"), LOG_ROTATE_BYTES);
  EXPECT_EQ(slurp(tmp.path() / "varn.2.log"), "one");
  EXPECT_EQ(slurp(tmp.path() / "varn.3.log"), "two");

  fail_opens = false;
  ASSERT_EQ(file.write("back\n"), 5u);
  EXPECT_TRUE(file.has_handle());
  EXPECT_EQ(slurp(tmp.path() / "varn.log"), "back\n");
  EXPECT_EQ(slurp(tmp.path() / "varn.2.log"), "one");
  EXPECT_EQ(file.recorded_size(), 5u);
}

TEST(LogFiles, ListsTheRegularLogFilesNewestFirstAndLeavesOutFoldersOfThoseNames) {
  TempDir tmp;
  EXPECT_TRUE(list_log_files(tmp.path()).empty());
  EXPECT_TRUE(list_log_files(tmp.path() / "missing").empty());
  put(tmp.path() / "varn.log", "");
  put(tmp.path() / "varn.1.log", "");
  put(tmp.path() / "varn.3.log", "");
  fs::create_directory(tmp.path() / "varn.2.log");
  auto files = list_log_files(tmp.path());
  std::vector<fs::path> expected = {tmp.path() / "varn.log", tmp.path() / "varn.1.log", tmp.path() / "varn.3.log"};
  EXPECT_EQ(files, expected);
}
