/*
 * Checks how a search path is split and which folders are searched for Java. The second test
 * passes a lookup over a local map instead of the real environment, then changes that map between
 * calls to show which variable decides the launcher folder and what remains when no variable is
 * set.
 */
#include "varn/platform/java_folders.hpp"

#include <gtest/gtest.h>

#include <map>

namespace fs = std::filesystem;
using varn::platform::split_search_path;

TEST(SplitSearchPath, KeepsAbsoluteEntriesInOrderAndSkipsEmptyAndRelativeOnes) {
  struct Case {
    std::string value;
    std::vector<fs::path> entries;
  } cases[] = {
      {"/usr/local/bin:/usr/bin", {"/usr/local/bin", "/usr/bin"}},
      {"", {}},
      {":", {}},
      {"/a::/b:", {"/a", "/b"}},
      {".:bin:./tools:/opt/jdk/bin", {"/opt/jdk/bin"}},
      {"/with space/bin:\"/quoted\"", {"/with space/bin"}},
  };
  // In "/a::/b:" the doubled and the trailing colon give empty pieces, which are dropped, leaving
  // /a and /b. The quoted entry starts with a quote character rather than a slash, so it counts as
  // relative.
  for (const auto& c : cases) EXPECT_EQ(split_search_path(c.value), c.entries) << c.value;
}

TEST(JavaFolders, SearchesTheSystemFoldersAndTheUsersProfile) {
  std::map<std::string, std::string, std::less<>> variables = {{"HOME", "/home/u"}};
  // The map is captured by reference, so changes made further down are seen by the next
  // java_folders call without a new lookup.
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  auto folders = varn::platform::java_folders(lookup);
  EXPECT_EQ(folders.vendor, (std::vector<fs::path>{"/usr/lib/jvm", "/usr/java", "/opt/java", "/home/u/.jdks",
                                                   "/home/u/.sdkman/candidates/java"}));
  EXPECT_EQ(folders.launcher, (std::vector<fs::path>{"/home/u/.minecraft/runtime"}));

  // With both variables set, USERPROFILE wins over HOME for the launcher folder.
  variables["USERPROFILE"] = "/tmp/profile";
  folders = varn::platform::java_folders(lookup);
  EXPECT_EQ(folders.launcher, (std::vector<fs::path>{"/tmp/profile/.minecraft/runtime"}));

  variables["USERPROFILE"] = "";  // counts as not set
  folders = varn::platform::java_folders(lookup);
  EXPECT_EQ(folders.launcher, (std::vector<fs::path>{"/home/u/.minecraft/runtime"}));

  variables.clear();
  folders = varn::platform::java_folders(lookup);
  EXPECT_EQ(folders.vendor, (std::vector<fs::path>{"/usr/lib/jvm", "/usr/java", "/opt/java"}));
  EXPECT_TRUE(folders.launcher.empty());
}
