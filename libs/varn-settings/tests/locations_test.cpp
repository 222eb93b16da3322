/*
 * Checks how the application's folders follow from environment variables and how paths are
 * normalized to decide whether one lies inside another. The folder checks pass in a lookup built
 * by env_of, so the variables of the machine running them play no part. Most path checks build
 * real folders in a temporary directory, because normalization looks at the disk to resolve links.
 * The containment checks then cover siblings with similar names, letter case, a root folder and
 * the folder of the running program.
 */
#include "varn/settings/locations.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace varn::settings {
namespace {

namespace fs = std::filesystem;
using platform::PathCase;

// The map is moved into the returned function, which therefore stays usable after this call ends.
// A name that is not in the map gives nullopt, the same answer process_lookup in the store gives
// for an unset variable.
platform::EnvironmentLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DataFolders, FollowTheEnvironmentAndAreAbsentWithoutIt) {
  auto full = env_of({{"APPDATA", "/r"}, {"LOCALAPPDATA", "/l"}, {"USERPROFILE", "/u"}});
  EXPECT_EQ(resolve_settings_path(full), fs::path("/r/VARN/settings.json"));
  EXPECT_EQ(resolve_legacy_settings_path(full), fs::path("/r/Hollowfern/settings.json"));
  EXPECT_EQ(resolve_default_servers_dir(full), fs::path("/u/VARN Servers"));
  EXPECT_EQ(resolve_data_dir(full), fs::path("/l/VARN"));

  // A value that already ends in a separator gets no second one.
  EXPECT_EQ(resolve_settings_path(env_of({{"APPDATA", "/r/"}}))->native(), "/r/VARN/settings.json");

  // The fallback runs one way only: the settings path does not make do with LOCALAPPDATA, while
  // the data folder below does accept APPDATA.
  auto local_only = env_of({{"LOCALAPPDATA", "/l"}});
  EXPECT_EQ(resolve_settings_path(local_only), std::nullopt);
  EXPECT_EQ(resolve_legacy_settings_path(local_only), std::nullopt);
  EXPECT_EQ(resolve_data_dir(local_only), fs::path("/l/VARN"));

  auto roaming_only = env_of({{"APPDATA", "/r"}});
  EXPECT_EQ(resolve_data_dir(roaming_only), fs::path("/r/VARN"));
  // With APPDATA alone, the data folder and the folder of settings.json are the same one.
  EXPECT_EQ(resolve_data_dir(roaming_only), resolve_settings_path(roaming_only)->parent_path());
  EXPECT_EQ(resolve_default_servers_dir(roaming_only), std::nullopt);

  auto none = env_of({});
  EXPECT_EQ(resolve_settings_path(none), std::nullopt);
  EXPECT_EQ(resolve_data_dir(none), std::nullopt);
  EXPECT_EQ(resolve_default_servers_dir(none), std::nullopt);

  // Without the Windows variables the Linux folders stand in.
  auto home = env_of({{"HOME", "/home/ann"}});
  // Settings go under .config and data under .local/share, so here the data folder is not the
  // parent of the settings file.
  EXPECT_EQ(resolve_settings_path(home), fs::path("/home/ann/.config/VARN/settings.json"));
  EXPECT_EQ(resolve_data_dir(home), fs::path("/home/ann/.local/share/VARN"));
  EXPECT_EQ(resolve_default_servers_dir(home), fs::path("/home/ann/VARN Servers"));
}

TEST(PathComparison, ResolvesTheNearestExistingAncestorAndKeepsTheRestAsWritten) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "real" / "sub");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // The temporary directory may itself be reached through a link, so the expected text starts from
  // its canonical form.
  const std::string real = platform::canonical_path(tmp.path())->native() + "/real";

  EXPECT_EQ(normalize_path_for_compare(tmp.path() / "real"), real);
  EXPECT_EQ(normalize_path_for_compare(tmp.path() / "link"), real);
  EXPECT_EQ(normalize_path_for_compare(tmp.path() / "link" / "sub/"), real + "/sub");
  EXPECT_EQ(normalize_path_for_compare(tmp.path() / "link" / "not" / "yet"), real + "/not/yet");
  // Since "not" does not exist, the ".." after it is dropped and does not climb: the result ends
  // in /not, not in real.
  EXPECT_EQ(normalize_path_for_compare(tmp.path() / "link" / "not" / ".."), real + "/not");
  EXPECT_EQ(normalize_path_for_compare("relative/never/there"), "relative/never/there");
  EXPECT_EQ(normalize_path_for_compare(std::string("rel\\Win\\Path\\")), "rel/Win/Path");
  // The byte FF can't occur in UTF-8, so it becomes the three-byte replacement character U+FFFD.
  EXPECT_EQ(normalize_path_for_compare(std::string("no\xFFpe")), "no\xEF\xBF\xBDpe");
  // Dropping the trailing separator leaves nothing of the root, so callers must be ready for an
  // empty result.
  EXPECT_EQ(normalize_path_for_compare("/"), "");
}

TEST(PathComparison, FoldsCaseOnlyWhereFileNamesIgnoreCase) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "Apps" / "VARN");
  const fs::path install = tmp.path() / "Apps" / "VARN";
  const fs::path other_case = tmp.path() / "Apps" / "varn" / "Servers" / "X";

  // Linux: "VARN" and "varn" are different folders.
  EXPECT_FALSE(is_same_or_inside(install, other_case, PathCase::sensitive));
  EXPECT_TRUE(is_same_or_inside(install, install / "Servers" / "X", PathCase::sensitive));
  EXPECT_EQ(normalize_path_for_compare("/NoSuch/ÄB", PathCase::sensitive), "/NoSuch/ÄB");

  // Windows: the same folder, written in another case.
  EXPECT_TRUE(is_same_or_inside(install, other_case, PathCase::insensitive));
  // Folding reaches beyond ASCII: Ä becomes ä as well.
  EXPECT_EQ(normalize_path_for_compare("/NoSuch/ÄB", PathCase::insensitive), "/nosuch/äb");
  EXPECT_EQ(normalize_path_for_compare(std::string("Program Files\\VARN\\"), PathCase::insensitive),
            "program files/varn");
}

TEST(PathComparison, CountsOnlyTheFolderItselfAndWhatLiesBelowAsInside) {
  testing::TempDir tmp;
  const fs::path install = tmp.path() / "VARN";
  fs::create_directories(install);
  struct Case {
    fs::path candidate;
    bool inside;
  };
  // "VARN Tools" and "VARN2" begin with the install folder's text, so a bare prefix comparison
  // would wrongly accept them; the match has to end at a separator.
  const Case cases[] = {
      {install, true},
      {install / "", true},
      {install / "Servers" / "x", true},  // does not exist yet
      {tmp.path() / "VARN Tools", false},
      {tmp.path() / "VARN2", false},
      {tmp.path(), false},
  };
  // The two functions take their arguments in opposite order: folder first in one, candidate first
  // in the other.
  for (const auto& c : cases) {
    EXPECT_EQ(is_same_or_inside(install, c.candidate), c.inside) << c.candidate;
    EXPECT_EQ(is_inside_install_dir(c.candidate, install), c.inside) << c.candidate;
  }
  // Without a known install folder, no path counts as inside.
  EXPECT_FALSE(is_inside_install_dir(install, std::nullopt));
  // A root install folder holds everything.
  EXPECT_TRUE(is_same_or_inside("/", tmp.path() / "anything"));
}

TEST(PathComparison, KnowsTheFolderOfTheRunningProgram) {
  auto exe_dir = platform::executable_dir();
  ASSERT_TRUE(exe_dir);
  EXPECT_TRUE(is_inside_install_dir(*exe_dir));
  EXPECT_TRUE(is_inside_install_dir(*exe_dir / "Servers" / "x"));
  EXPECT_FALSE(is_inside_install_dir(exe_dir->parent_path()));
  // The suffix is added to the text, not with the path operator, which gives a sibling folder and
  // not a child.
  EXPECT_FALSE(is_inside_install_dir(fs::path(exe_dir->native() + " Tools")));
}

}  // namespace
}  // namespace varn::settings
