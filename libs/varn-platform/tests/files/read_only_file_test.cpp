/*
 * Exercises a read-only file handle against real files in a temporary folder. Two ways of reading
 * are set against each other: positioned reads name their own offset, while sequential reads carry
 * on from a position kept with the open file. Other cases remove the name from the folder while
 * the file is open, since on Linux the data stays readable until the last descriptor closes.
 * Failed opens are told apart by their error code together with a handle that is not open.
 */
#include "varn/platform/read_only_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <span>
#include <string>

#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using varn::platform::ReadOnlyFile;

using varn::test_support::TempFolder;

namespace {

// Writes `text` to `file` and opens it for reading.
ReadOnlyFile open_written(const fs::path& file, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
  // so the open below sees the whole text.
  std::ofstream(file) << text;
  std::error_code ec;
  ReadOnlyFile f = ReadOnlyFile::open(file, ec);
  // A fatal ASSERT needs a function returning void, so this only records the failure; callers
  // check is_open() themselves before reading.
  EXPECT_FALSE(ec) << ec.message();
  return f;
}

}  // namespace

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
  // The buffer holds 32 bytes and the file 10, so the length comes from the returned count, not
  // from the buffer.
  auto n = f.read_at(0, std::as_writable_bytes(std::span(buf)));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buf, n.value()), "first more");
}

TEST(ReadOnlyFile, ReadsAtAnOffsetWithoutMovingItsPosition) {
  const TempFolder temp("varn-rofile");
  fs::path file = temp.path() / "data";
  ReadOnlyFile f = open_written(file, "0123456789");
  ASSERT_TRUE(f.is_open());
  char head[3];
  ASSERT_EQ(f.read_some(std::as_writable_bytes(std::span(head))).value(), 3u);
  char middle[4];
  ASSERT_EQ(f.read_at(5, std::as_writable_bytes(std::span(middle))).value(), 4u);
  EXPECT_EQ(std::string(middle, 4), "5678");
  char tail[16];
  EXPECT_EQ(f.read_at(8, std::as_writable_bytes(std::span(tail))).value(), 2u);  // short at the end
  // The first read_some took bytes 0 to 2. Had either read_at moved the position, this would not
  // start at "3" and return the seven bytes left.
  auto next = f.read_some(std::as_writable_bytes(std::span(tail)));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(std::string(tail, next.value()), "3456789");
  EXPECT_EQ(f.size().value(), 10u);
}

TEST(ReadOnlyFile, ADuplicateKeepsReadingAfterTheOriginalIsClosed) {
  const TempFolder temp("varn-rofile");
  fs::path file = temp.path() / "data";
  ReadOnlyFile f = open_written(file, "kept open");
  ASSERT_TRUE(f.is_open());
  auto copy = f.duplicate();
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  f.close();
  EXPECT_FALSE(f.is_open());
  fs::remove(file);
  char buf[16];
  auto n = copy.value().read_at(0, std::as_writable_bytes(std::span(buf)));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buf, n.value()), "kept open");
}

TEST(ReadOnlyFile, ReportsMissingFilesAndRefusesFolders) {
  const TempFolder temp("varn-rofile");
  const fs::path& dir = temp.path();
  std::error_code ec;
  ReadOnlyFile missing = ReadOnlyFile::open(dir / "nope", ec);
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(ec.value(), ENOENT);
  // Linux lets a folder be opened read-only and fails only at the read, so this pins that the
  // refusal already comes from open.
  ReadOnlyFile folder = ReadOnlyFile::open(dir, ec);
  EXPECT_FALSE(folder.is_open());
  EXPECT_EQ(ec.value(), EISDIR);
}
