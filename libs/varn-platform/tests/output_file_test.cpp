/*
 * Exercises OutputFile against real files in a fresh temporary folder per test. Opening, writing,
 * syncing and closing hand back an optional error, so a false result means success. append() goes
 * on from the existing length, create() starts from nothing, and one OutputFile object can be
 * opened again after close().
 */
#include "varn/platform/output_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace varn::platform {
namespace {

std::filesystem::path temp_dir() {
  // mkdtemp replaces the six X characters inside this string, so it needs a writable buffer and
  // the string then holds the real folder name.
  std::string templ = (std::filesystem::temp_directory_path() / "varn-output-file-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  return templ;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OutputFile, AppendingKeepsWhatIsThereWritesAtTheEndAndCreatesAMissingFile) {
  auto dir = temp_dir();
  auto path = dir / "varn.log";
  OutputFile f;
  ASSERT_FALSE(OutputFile::append(path, f));  // missing: created empty
  EXPECT_EQ(f.size(), 0u);
  EXPECT_FALSE(f.write_all(std::string("one\n")));
  ASSERT_FALSE(f.close());
  ASSERT_FALSE(OutputFile::append(path, f));
  EXPECT_EQ(f.size(), 4u);
  EXPECT_FALSE(f.write_all(std::string("two\n")));
  // The size counts the bytes found on opening plus those written since: 4 + 4 = 8.
  EXPECT_EQ(f.size(), 8u);
  // The file is still open here, so write_all must have handed its bytes to the system without
  // waiting for close().
  EXPECT_EQ(slurp(path), "one\ntwo\n");
  OutputFile none;
  auto failed = OutputFile::append(dir / "no-such-folder" / "varn.log", none);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(none.is_open());
  EXPECT_EQ(none.size(), 0u);
  std::filesystem::remove_all(dir);
}

TEST(OutputFile, TruncatesALeftoverFileAndWritesEveryPiece) {
  auto dir = temp_dir();
  auto path = dir / "x.jar.part";
  // The leftover is 24 bytes and the new content 9, so without truncation the old tail would still
  // follow "new bytes".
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
  std::filesystem::remove_all(dir);
}

TEST(OutputFile, ReportsCreateAndWriteFailuresWithTheSystemsText) {
  auto dir = temp_dir();
  OutputFile f;
  auto missing = OutputFile::create(dir / "no" / "such" / "file", f);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind(), IoErrorKind::not_found);
  EXPECT_EQ(missing->message(), "No such file or directory (os error 2)");

  // Writes to /dev/full fail with ENOSPC, which gives a full disk without filling one.
  std::filesystem::create_symlink("/dev/full", dir / "full");
  ASSERT_FALSE(OutputFile::create(dir / "full", f));
  std::string bytes(1000, 'x');
  auto full = f.write_all(bytes);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind(), IoErrorKind::storage_full);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varn::platform
