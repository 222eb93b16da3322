#include "varn/platform/free_space.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "varn/test_support/private_mounts.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using varn::platform::query_free_space;

namespace {

using varn::test_support::in_private_mounts;
using varn::test_support::mount_tmpfs;
using TempDir = varn::test_support::TempFolder;

}  // namespace

TEST(FreeSpace, AMissingPathIsAnsweredForItsNearestExistingAncestor) {
  TempDir dir;
  auto here = query_free_space(dir.path());
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0u);
  // Both are asked about the same file system a moment apart; another process may write in
  // between, so compare within a margin rather than exactly.
  auto deeper = query_free_space(dir.path() / "not" / "there" / "yet");
  ASSERT_TRUE(deeper.has_value());
  EXPECT_NEAR(static_cast<double>(*deeper), static_cast<double>(*here), 512.0 * 1024 * 1024);
}

TEST(FreeSpace, APathUnderAFileIsAnsweredForTheFile) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_TRUE(query_free_space(dir.path() / "file" / "below").has_value());
}

TEST(FreeSpace, ReportsTheExactRoomOfASmallFileSystemAndWhatWritingUsesOfIt) {
  TempDir dir;
  std::string answer = in_private_mounts([&] { return mount_tmpfs(dir.path(), "4m"); },
                                         [&] {
                                           auto empty = query_free_space(dir.path() / "backups" / "new");
                                           { std::ofstream(dir.path() / "one-mebibyte") << std::string(1 << 20, 'x'); }
                                           auto after = query_free_space(dir.path());
                                           return std::to_string(empty.value_or(0)) + " " +
                                                  std::to_string(after.value_or(0));
                                         });
  // The tests run as root, which may make a mount namespace of its own.
  ASSERT_FALSE(answer.starts_with("(")) << answer;
  EXPECT_EQ(answer, std::to_string(4u << 20) + " " + std::to_string(3u << 20));
}
