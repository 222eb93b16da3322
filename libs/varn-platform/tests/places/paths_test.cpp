/*
 * Covers path resolution and text conversion, millisecond time stamps, and the basic file
 * operations. The file test is one running story: later steps use the files, contents and folders
 * left by earlier ones, so its order matters. Writing, renaming and folder calls return an
 * optional error, where false means success, while read_file returns a result that is true on
 * success.
 */
#include "varn/platform/paths.hpp"
#include "varn/platform/clock.hpp"
#include "varn/platform/file_io.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "varn/test_support/temp_folder.hpp"

namespace varn::platform {
namespace {

namespace fs = std::filesystem;

using TempDir = varn::test_support::TempFolder;

TEST(Paths, CanonicalFormFollowsLinksAndFailsForMissingPaths) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "real" / "inner");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  auto real = canonical_path(tmp.path() / "real" / "inner");
  ASSERT_TRUE(real);
  // The link and the trailing slash both disappear in the canonical form, so two spellings of one
  // folder compare equal.
  EXPECT_EQ(canonical_path(tmp.path() / "link" / "inner/"), real);
  EXPECT_EQ(canonical_path(tmp.path() / "link" / ".." / "real" / "inner"), real);
  EXPECT_EQ(canonical_path(tmp.path() / "missing"), std::nullopt);
  EXPECT_EQ(canonical_path(""), std::nullopt);
}

TEST(Paths, ExecutableFolderHoldsTheRunningProgram) {
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::is_regular_file(*exe));
  EXPECT_EQ(executable_dir(), exe->parent_path());
}

TEST(Paths, DisplayReplacesInvalidBytesWhileStrictTextRefusesThem) {
  // The byte E9 starts a longer UTF-8 sequence that never comes, so it is invalid. The display
  // form puts U+FFFD, the bytes EF BF BD, in its place.
  fs::path bad(std::string("/srv/caf\xE9"));
  EXPECT_EQ(path_display(bad), "/srv/caf\xEF\xBF\xBD");
  EXPECT_EQ(path_utf8(bad), std::nullopt);
  EXPECT_EQ(path_utf8(fs::path("/srv/café")), "/srv/café");
}

TEST(Clock, StampsBeforeTheEpochAsZero) {
  ManualClock clock;
  clock.set_unix_ms(255);
  EXPECT_EQ(now_unix_ms(clock), 255u);
  // The result is unsigned, so a plain conversion of -5000 would wrap to a huge number; it is held
  // at 0 instead.
  clock.set_unix_ms(-5000);
  EXPECT_EQ(now_unix_ms(clock), 0u);
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000u);
  EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid()));
}

TEST(FileIo, ReadsWritesRenamesAndReportsKinds) {
  TempDir tmp;
  fs::path file = tmp.path() / "a" / "b" / "f.txt";
  EXPECT_FALSE(create_folders(file.parent_path()));
  EXPECT_FALSE(create_folders(file.parent_path()));  // existing is fine
  EXPECT_FALSE(write_file_synced(file, "first"));
  EXPECT_FALSE(write_file_synced(file, "two"));  // truncates
  auto read = read_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value(), "two");
  EXPECT_FALSE(sync_directory(file.parent_path()));

  fs::path other = tmp.path() / "g.txt";
  EXPECT_FALSE(write_file_synced(other, "g"));
  // The target already holds "two". The rename replaces it and removes the old name, and the copy
  // at the end relies on file now holding "g".
  EXPECT_FALSE(rename_replacing(other, file));
  EXPECT_EQ(read_file(file).value(), "g");
  EXPECT_FALSE(path_exists(other));
  EXPECT_TRUE(path_exists(file.parent_path()));
  EXPECT_FALSE(is_file(file.parent_path()));

  auto missing = read_file(tmp.path() / "none" / "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::not_found);
  // A folder exists but cannot be read as a file, so the kind is other rather than not_found.
  auto dir = read_file(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), IoErrorKind::other);
  auto under_file = write_file_synced(file / "x", "");
  ASSERT_TRUE(under_file);
  EXPECT_EQ(under_file->kind(), IoErrorKind::not_found);  // ENOTDIR
  // True means an error here: a folder cannot be made beneath a regular file.
  EXPECT_TRUE(create_folders(file / "sub"));
  EXPECT_FALSE(copy_file_contents(file, tmp.path() / "copy"));
  EXPECT_EQ(read_file(tmp.path() / "copy").value(), "g");
}

}  // namespace
}  // namespace varn::platform
