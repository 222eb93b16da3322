/*
 * Checks that an open ReadOnlyFile neither stops others from changing or deleting the file nor
 * loses its contents, and that failed opens report an error code.
 */
#include "varn/platform/read_only_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using varn::platform::ReadOnlyFile;

using varn::test_support::TempFolder;

TEST(ReadOnlyFile, ReadsAFileThatIsDeletedAndRewrittenWhileOpen) {
  const TempFolder temp("varn-rofile");
  const fs::path& dir = temp.path();
  fs::path file = dir / "a.jar";
  std::ofstream(file) << "first";
  std::error_code ec;
  ReadOnlyFile f = ReadOnlyFile::open(file, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Others may still write and delete it.
  std::ofstream(file, std::ios::app) << " more";
  fs::remove(file);
  char buf[32] = {};
  // The name is gone, but the descriptor keeps the file's data alive, the text added after the
  // open included.
  ssize_t n = pread(f.descriptor(), buf, sizeof buf - 1, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "first more");
}

TEST(ReadOnlyFile, ReportsMissingFilesAndRefusesFolders) {
  const TempFolder temp("varn-rofile");
  const fs::path& dir = temp.path();
  std::error_code ec;
  ReadOnlyFile missing = ReadOnlyFile::open(dir / "nope", ec);
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(ec.value(), ENOENT);
  ReadOnlyFile folder = ReadOnlyFile::open(dir, ec);
  EXPECT_FALSE(folder.is_open());
  // The same error object still held ENOENT from above, so this also shows that a failure replaces
  // the old code.
  EXPECT_EQ(ec.value(), EISDIR);
}
