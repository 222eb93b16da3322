#include "varn/platform/free_space.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using varn::platform::query_free_space;

namespace {

// Runs `body` in a child process with its own mount namespace, a tmpfs of `size` mounted at
// `where`; returns what the child wrote, or "(...)" when the namespace could not be made.
template <class Body>
std::string in_small_tmpfs(const fs::path& where, const char* size, Body body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "(no pipe)";
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    std::string out;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", where.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
      out = std::string("(namespace: ") + std::strerror(errno) + ")";
    } else {
      out = body();
    }
    if (write(pipe_fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return out;
}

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
  std::string answer = in_small_tmpfs(dir.path(), "4m", [&] {
    auto empty = query_free_space(dir.path() / "backups" / "new");
    { std::ofstream(dir.path() / "one-mebibyte") << std::string(1 << 20, 'x'); }
    auto after = query_free_space(dir.path());
    return std::to_string(empty.value_or(0)) + " " + std::to_string(after.value_or(0));
  });
  // The tests run as root, which may make a mount namespace of its own.
  ASSERT_FALSE(answer.starts_with("(")) << answer;
  EXPECT_EQ(answer, std::to_string(4u << 20) + " " + std::to_string(3u << 20));
}
