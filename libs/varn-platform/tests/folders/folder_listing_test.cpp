/*
 * Looks into folders through open handles and reads parts of files. Opening a subfolder is tried
 * on a real folder, a link, a file and a missing name, each failure with its own error. The
 * listing is compared by name and kind, with links reported as links, and its time stamps are
 * matched against a time set beforehand. Positioned reads are checked at the middle, across and
 * past the end of a file.
 */
#include "varn/platform/folder_listing.hpp"
#include "varn/platform/file_range.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>

#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace varn::platform;

namespace {

using varn::test_support::TempFolder;

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(OpenSubfolder, OpensARealFolderAndRefusesALinkOrAFile) {
  TempFolder tmp;
  fs::create_directories(tmp.path() / "root" / "logs");
  put(tmp.path() / "root" / "logs" / "inside.log", "x");
  fs::create_directories(tmp.path() / "elsewhere");
  // The link leads to a folder that exists, so the refusal below can only be due to the link
  // itself.
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "root" / "linked");
  put(tmp.path() / "root" / "file", "x");
  auto root = Folder::open(tmp.path() / "root");
  ASSERT_TRUE(root.ok());

  auto logs = open_subfolder(*root, "logs");
  ASSERT_TRUE(logs.ok());
  auto listed = list_folder(*logs);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "inside.log");

  auto linked = open_subfolder(*root, "linked");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().kind(), IoErrorKind::not_regular_file);
  EXPECT_EQ(linked.error().message(), "a link, which is not followed here");
  auto file = open_subfolder(*root, "file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().os_code(), ENOTDIR);
  auto missing = open_subfolder(*root, "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::not_found);
}

TEST(ListFolder, ReportsEachEntryAsItselfWithItsLastWriteTime) {
  TempFolder tmp;
  put(tmp.path() / "file", "x");
  fs::create_directory(tmp.path() / "folder");
  fs::create_symlink(tmp.path() / "file", tmp.path() / "link");
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe").c_str(), 0644), 0);
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(5);
  // Five hours back, so the value cannot be confused with the time the file was created in this
  // test.
  fs::last_write_time(tmp.path() / "file", when);
  auto folder = Folder::open(tmp.path());
  ASSERT_TRUE(folder.ok());
  auto listed = list_folder(*folder);
  ASSERT_TRUE(listed.ok());
  std::map<std::string, ListedKind> kinds;
  // Gathered into a map because a folder is listed in no particular order.
  for (const ListedEntry& e : *listed) kinds[e.name] = e.kind;
  EXPECT_EQ(kinds, (std::map<std::string, ListedKind>{{"file", ListedKind::regular_file},
                                                      {"folder", ListedKind::folder},
                                                      {"link", ListedKind::link},
                                                      {"dangling", ListedKind::link},
                                                      {"pipe", ListedKind::other}}));
  const auto file = std::find_if(listed->begin(), listed->end(), [](const ListedEntry& e) { return e.name == "file"; });
  // The file clock may count from another epoch than the system clock. Converting first gives
  // nanoseconds since the Unix epoch, the form modified_ns is compared in.
  const auto expected_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(when).time_since_epoch());
  EXPECT_EQ(file->modified_ns, expected_ns.count());
}

TEST(ReadAt, ReadsThePartAskedForAndLessAtTheEnd) {
  TempFolder tmp;
  put(tmp.path() / "f", "0123456789");
  auto file = RegularFile::open(tmp.path() / "f", FollowLinks::no);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*read_at(*file, 3, 4), "3456");
  EXPECT_EQ(*read_at(*file, 7, 100), "789");
  // An offset past the end is a success with no bytes, not an error, so a caller can read on until
  // it gets an empty part.
  EXPECT_EQ(*read_at(*file, 20, 5), "");
  EXPECT_EQ(*read_at(*file, 0, 0), "");
  // The file's own position is left where it was.
  EXPECT_EQ(*file->read_all(100), "0123456789");
}

}  // namespace
