/*
 * Checks that NewFile creates a file that was not there and refuses any name already taken, links
 * included. Afterwards the old contents are read back to show that the refusals changed nothing.
 */
#include "varn/platform/new_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace varn::platform;

namespace {

using TempDir = varn::test_support::TempFolder;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(NewFile, WritesAFreshFileAndNeverOpensWhatIsAlreadyThere) {
  TempDir dir;
  std::ofstream(dir.path() / "existing") << "kept";
  std::ofstream(dir.path() / "target") << "kept too";
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  // Its target does not exist, so an open that followed the link would create "nowhere"; the last
  // check looks for that.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder.ok());

  auto made = NewFile::create_at(folder.value(), "fresh");
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(made.value().write_all(std::string_view("new content")).ok());
  ASSERT_TRUE(made.value().close().ok());
  EXPECT_EQ(read(dir.path() / "fresh"), "new content");

  // "fresh" is the file made above, which must be refused the second time like the others.
  for (const char* name : {"existing", "link", "dangling", "fresh"}) {
    auto refused = NewFile::create_at(folder.value(), name);
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error().os_code(), EEXIST) << name;
  }
  EXPECT_EQ(read(dir.path() / "existing"), "kept");
  EXPECT_EQ(read(dir.path() / "target"), "kept too");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}
