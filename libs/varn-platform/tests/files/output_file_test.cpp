/*
 * Checks how OutputFile appends, truncates and reports failures. Its calls return an error or
 * nothing, so a false result means success throughout. One object is opened, written and closed,
 * and can then be opened again; size() counts what the file already held as well as what was
 * written since.
 */
#include "varn/platform/output_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "varn/test_support/files.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace varn::platform {
namespace {

using test_support::slurp;
using test_support::TempFolder;

TEST(OutputFile, AppendingKeepsWhatIsThereWritesAtTheEndAndCreatesAMissingFile) {
  const TempFolder temp("varn-output-file");
  const auto& dir = temp.path();
  auto path = dir / "varn.log";
  OutputFile f;
  ASSERT_FALSE(OutputFile::append(path, f));  // missing: created empty
  EXPECT_EQ(f.size(), 0u);
  EXPECT_FALSE(f.write_all(std::string("one\n")));
  ASSERT_FALSE(f.close());
  // Reopened through the same object: the size starts at the 4 bytes of "one\n" and reaches 8
  // after the second line.
  ASSERT_FALSE(OutputFile::append(path, f));
  EXPECT_EQ(f.size(), 4u);
  EXPECT_FALSE(f.write_all(std::string("two\n")));
  EXPECT_EQ(f.size(), 8u);
  // Read while f is still open, so the written bytes must already have reached the file without
  // waiting for close.
  EXPECT_EQ(slurp(path), "one\ntwo\n");
  OutputFile none;
  auto failed = OutputFile::append(dir / "no-such-folder" / "varn.log", none);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(none.is_open());
  EXPECT_EQ(none.size(), 0u);
}

TEST(OutputFile, TruncatesALeftoverFileAndWritesEveryPiece) {
  const TempFolder temp("varn-output-file");
  const auto& dir = temp.path();
  auto path = dir / "x.jar.part";
  // Longer than the 9 bytes written later, so any part not truncated would show up after "new
  // bytes".
  std::ofstream(path) << "an older, longer attempt";
  OutputFile f;
  ASSERT_FALSE(OutputFile::create(path, f));
  std::string a = "new ", b = "bytes";
  EXPECT_FALSE(f.write_all(a));
  EXPECT_FALSE(f.write_all(b));
  EXPECT_FALSE(f.sync());
  EXPECT_FALSE(f.close());
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(slurp(path), "new bytes");
}

TEST(OutputFile, ReportsCreateAndWriteFailuresWithTheSystemsText) {
  const TempFolder temp("varn-output-file");
  const auto& dir = temp.path();
  OutputFile f;
  auto missing = OutputFile::create(dir / "no" / "such" / "file", f);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind(), IoErrorKind::not_found);
  EXPECT_EQ(missing->message(), "No such file or directory (os error 2)");

  // /dev/full opens normally and fails each write for lack of space, which brings about a full
  // disk without filling one.
  std::filesystem::create_symlink("/dev/full", dir / "full");
  ASSERT_FALSE(OutputFile::create(dir / "full", f));
  std::string bytes(1000, 'x');
  auto full = f.write_all(bytes);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind(), IoErrorKind::storage_full);
}

}  // namespace
}  // namespace varn::platform
