/*
 * Replaces files inside a folder by way of a temporary file that takes the final name only at
 * commit. The one-call writer is tried against links, folders and odd names at the target, with
 * the surroundings inspected afterwards for stray or altered files. The pending file is then
 * driven step by step: create, write, optionally patch and cut, commit, or drop without a commit.
 * Both work from an open folder, so the place written to is tied to the folder itself and not to
 * its path.
 */
#include "varn/platform/safe_write.hpp"
#include "varn/platform/regular_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace varn::platform;

namespace {

using varn::test_support::TempFolder;

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Follows links, so equal text alone does not show that the name is a regular file; mode_of is
// needed for that.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Uses lstat, so a link is reported as a link and not as its target. The struct starts zeroed, so
// a missing name gives mode 0, which is not a regular file.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

}  // namespace

// Each row plants something at the final name inside the server folder; the outside canary
// file and folder must come through every write untouched.
TEST(SafeWrite, ReplacesALinkAtTheTargetAndNeverWritesOutsideTheFolder) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& server, const fs::path& outside)> plant;
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&, const fs::path&) {}},
      {"a regular file", [](const fs::path& s, const fs::path&) { write_text(s / "server.properties", "old"); }},
      {"an absolute link to the outside canary",
       [](const fs::path& s, const fs::path& o) { fs::create_symlink(o / "canary.txt", s / "server.properties"); }},
      {"a relative link to the outside canary",
       [](const fs::path& s, const fs::path&) {
         // Resolved from the server folder, where the link lives, so "../outside" reaches the
         // sibling folder.
         fs::create_symlink("../outside/canary.txt", s / "server.properties");
       }},
      {"a chain of links ending outside",
       [](const fs::path& s, const fs::path& o) {
         fs::create_symlink(o / "canary.txt", s / "hop");
         fs::create_symlink("hop", s / "server.properties");
       }},
      {"a dangling link to a new outside name",
       [](const fs::path& s, const fs::path& o) { fs::create_symlink(o / "created.txt", s / "server.properties"); }},
      {"a link to the outside folder",
       [](const fs::path& s, const fs::path& o) { fs::create_symlink(o, s / "server.properties"); }},
      {"a link to a device",
       [](const fs::path& s, const fs::path&) { fs::create_symlink("/dev/null", s / "server.properties"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder top;
    fs::path server = top.path() / "server", outside = top.path() / "outside";
    fs::create_directory(server);
    fs::create_directory(outside);
    write_text(outside / "canary.txt", "canary");
    c.plant(server, outside);

    auto written = write_file_in_folder(server, "server.properties", "motd=new\n");
    ASSERT_TRUE(written.ok()) << written.error().message();

    // Had the write gone through the link, the name would still be a link here, even though the
    // text read back would match.
    EXPECT_TRUE(S_ISREG(mode_of(server / "server.properties")));
    EXPECT_EQ(read_text(server / "server.properties"), "motd=new\n");
    EXPECT_EQ(read_text(outside / "canary.txt"), "canary");
    // The exact set of names catches the dangling link row, where writing through the link would
    // create created.txt outside without touching the canary.
    EXPECT_EQ(names_in(outside), (std::set<std::string>{"canary.txt"}));
    // Looks for leftovers by ".tmp" rather than by an exact set, because the chain row rightly
    // leaves its "hop" link in the folder.
    for (const auto& name : names_in(server)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

TEST(SafeWrite, KeepsThePermissionBitsOfTheFileItReplaces) {
  for (mode_t mode : {0600u, 0640u, 0755u}) {
    SCOPED_TRACE(mode);
    TempFolder dir;
    write_text(dir.path() / "eula.txt", "eula=false\n");
    // Set by chmod, since the mode a new file gets depends on the umask of the process.
    ASSERT_EQ(::chmod((dir.path() / "eula.txt").c_str(), mode), 0);
    ASSERT_TRUE(write_file_in_folder(dir.path(), "eula.txt", "eula=true\n").ok());
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky, so the replacement may not gain any of those either.
    EXPECT_EQ(mode_of(dir.path() / "eula.txt") & 07777, mode);
    EXPECT_EQ(read_text(dir.path() / "eula.txt"), "eula=true\n");
  }
}

TEST(SafeWrite, RefusesNamesThatAreNotOnePlainComponent) {
  TempFolder dir;
  // The last name needs its explicit length of 3: built from the bare literal it would end at the
  // NUL and become "a", a valid name.
  for (std::string_view name :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("../x"),
        std::string_view("a/b"), std::string_view("/abs"), std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(std::string(name));
    auto written = write_file_in_folder(dir.path(), name, "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind(), IoErrorKind::invalid_data);
    EXPECT_EQ(written.error().message(), "not a plain file name");
  }
  // The refusal has to come before anything is created, so not even a temporary file may be found.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(SafeWrite, AFolderAtTheTargetFailsAndLeavesNoTemporaryFile) {
  TempFolder dir;
  fs::create_directory(dir.path() / "server.properties");
  // The file inside makes the folder non-empty and shows that it was not emptied or replaced on
  // the way to the error.
  write_text(dir.path() / "server.properties" / "inside", "kept");
  auto written = write_file_in_folder(dir.path(), "server.properties", "x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(read_text(dir.path() / "server.properties" / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"server.properties"}));
}

TEST(SafeWrite, APendingFileDroppedBeforeCommitLeavesNothingBehind) {
  TempFolder dir;
  write_text(dir.path() / "a.zip", "old");
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder.ok());
  {
    // The inner scope ends the pending file's life without a commit; its destructor has to remove
    // the temporary file before the checks after the block.
    auto pending = PendingFile::create(*folder, "a.zip");
    ASSERT_TRUE(pending.ok()) << pending.error().message();
    // rfind with a start position of 0 can match only at the front, so this tests for the prefix
    // ".a.zip.".
    EXPECT_EQ(pending->temporary_name().rfind(".a.zip.", 0), 0u) << pending->temporary_name();
    ASSERT_TRUE(pending->write_all(std::string_view("partial")).ok());
    // The old a.zip and the temporary file stand side by side: writing has not touched the target
    // yet.
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
  }
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.zip"}));
  EXPECT_EQ(read_text(dir.path() / "a.zip"), "old");
}

TEST(SafeWrite, WritesPiecesAndShowsThemOnlyAfterCommit) {
  TempFolder dir;
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder.ok());
  auto pending = PendingFile::create(*folder, "big.bin");
  ASSERT_TRUE(pending.ok());
  ASSERT_TRUE(pending->write_all(std::string_view("one,")).ok());
  ASSERT_TRUE(pending->write_all(std::string_view("two")).ok());
  // The target did not exist before, so seeing it here would mean that unfinished content is
  // visible under the final name.
  EXPECT_FALSE(fs::exists(dir.path() / "big.bin"));
  ASSERT_TRUE(pending->commit().ok());
  EXPECT_EQ(read_text(dir.path() / "big.bin"), "one,two");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"big.bin"}));
}

TEST(SafeWrite, WritesIntoTheOpenedFolderEvenWhenItsPathIsSwappedForALink) {
  TempFolder top;
  fs::create_directory(top.path() / "server");
  fs::create_directory(top.path() / "outside");
  auto folder = Folder::open(top.path() / "server");
  ASSERT_TRUE(folder.ok());
  // The open folder follows the directory itself, which is now called "moved". Opening the path
  // again would lead through the new link into "outside".
  fs::rename(top.path() / "server", top.path() / "moved");
  fs::create_symlink(top.path() / "outside", top.path() / "server");
  ASSERT_TRUE(write_file_in_folder(*folder, "eula.txt", "eula=true\n").ok());
  EXPECT_EQ(read_text(top.path() / "moved" / "eula.txt"), "eula=true\n");
  EXPECT_TRUE(names_in(top.path() / "outside").empty());
}

TEST(SafeWrite, GivesEachWriterItsOwnTemporaryName) {
  TempFolder dir;
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder.ok());
  auto first = PendingFile::create(*folder, "f");
  // Both pending files for "f" exist at once; with a shared temporary name, the second would
  // collide with the first or overwrite its bytes.
  auto second = PendingFile::create(*folder, "f");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->temporary_name(), second->temporary_name());
  ASSERT_TRUE(first->write_all(std::string_view("first")).ok());
  ASSERT_TRUE(second->write_all(std::string_view("second")).ok());
  ASSERT_TRUE(first->commit().ok());
  // Each commit replaces the whole file, so the one made last decides the content.
  ASSERT_TRUE(second->commit().ok());
  EXPECT_EQ(read_text(dir.path() / "f"), "second");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"f"}));
}

TEST(SafeWrite, APendingFileIsWrittenAtOffsetsAndCutBeforeItsCommit) {
  TempFolder dir;
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder.ok());
  auto file = PendingFile::create(*folder, "archive.zip");
  ASSERT_TRUE(file.ok()) << file.error().message();
  ASSERT_TRUE(file->write_all(std::string_view("header..body-and-tail")).ok());
  const std::string header = "HEADER";
  // Overwrites the first 6 bytes in place and leaves the length as it was.
  ASSERT_TRUE(file->write_all_at(0, std::as_bytes(std::span(header))).ok());
  // "HEADER.." is 8 bytes and "body" 4, so a length of 12 cuts exactly "-and-tail".
  ASSERT_TRUE(file->truncate(12).ok());
  EXPECT_EQ(file->size().value(), 12u);
  ASSERT_TRUE(file->sync().ok());
  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(read_text(dir.path() / "archive.zip"), "HEADER..body");
}
