// The world folder named by server.properties, confined to the server folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "shared/server/properties_catalogue.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using varn::desktop::shared::world_folder_name;

namespace {

// A server folder of its own whose server.properties the test writes.
class Folder : public varn::test_support::TempFolder {
 public:
  void properties(const std::string& text) const {
    std::ofstream(path() / "server.properties", std::ios::binary | std::ios::trunc) << text;
  }
};

}  // namespace

TEST(WorldFolderName, IsTheLastLevelNameAsStoredOrWorld) {
  struct Case {
    const char* file;  // nullptr: no server.properties
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, "world"},
      {"motd=x\n", "world"},
      {"level-name=survival\nlevel-name=other\n", "other"},  // the server reads the last copy
      {"level-name=   \n", "world"},
      {"level-name=trailing \n", "trailing "},
      {"level-name=worlds/main\n", "worlds/main"},
      {"level-name=caf\xe9\n", "world"},  // not UTF-8: unreadable
  };
  for (const Case& c : cases) {
    Folder folder;
    if (c.file) folder.properties(c.file);
    EXPECT_EQ(world_folder_name(folder.path()), c.expected) << (c.file ? c.file : "(no file)");
  }
}

TEST(WorldFolderName, NamesNoFolderWhenTheLevelNameLeadsOutOfTheServerFolder) {
  for (const char* name : {"/etc", "\\\\server\\share", "C:\\Worlds\\main", "c:world", "..", "../other",
                           "worlds/../../other", "worlds\\..\\..\\other"}) {
    Folder folder;
    // Backslashes are escapes in the file: each one is written doubled.
    std::string stored;
    for (const char* c = name; *c; ++c) stored += *c == '\\' ? std::string("\\\\") : std::string(1, *c);
    folder.properties("level-name=" + stored + "\n");
    EXPECT_EQ(world_folder_name(folder.path()), std::nullopt) << name;
  }
  Folder folder;
  folder.properties("level-name=a..b\n");
  EXPECT_EQ(world_folder_name(folder.path()), "a..b") << "dots inside a name climb nowhere";
}
