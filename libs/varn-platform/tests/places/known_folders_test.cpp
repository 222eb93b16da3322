/*
 * Checks known_folder against small made-up environments, so the result does not depend on the
 * machine. Each row gives the variables, the folder asked for and the expected path, from the
 * Windows variable through the XDG one to a place under HOME.
 */
#include "varn/platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <map>

namespace varn::platform {
namespace {

EnvironmentLookup env_of(std::map<std::string, std::string> vars) {
  // The map is moved into the returned function, which therefore owns its variables and stays
  // usable after env_of has returned.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(KnownFolders, UseTheWindowsVariableWhenSetAndTheLinuxPlaceOtherwise) {
  struct Case {
    std::map<std::string, std::string> env;
    KnownFolder folder;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {{{"APPDATA", "/r"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, KnownFolder::roaming_app_data, "/r"},
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, KnownFolder::roaming_app_data, "/x"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}}, KnownFolder::roaming_app_data, "/h/.config"},
      {{{"HOME", "/h"}}, KnownFolder::roaming_app_data, "/h/.config"},
      {{}, KnownFolder::roaming_app_data, std::nullopt},
      {{{"APPDATA", ""}}, KnownFolder::roaming_app_data, std::nullopt},
      {{{"LOCALAPPDATA", "/l"}, {"HOME", "/h"}}, KnownFolder::local_app_data, "/l"},
      {{{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, KnownFolder::local_app_data, "/d"},
      {{{"HOME", "/h"}}, KnownFolder::local_app_data, "/h/.local/share"},
      {{{"APPDATA", "/r"}}, KnownFolder::local_app_data, std::nullopt},
      {{{"USERPROFILE", "/u"}, {"HOME", "/h"}}, KnownFolder::user_profile, "/u"},
      {{{"HOME", "/h"}}, KnownFolder::user_profile, "/h"},
      {{}, KnownFolder::user_profile, std::nullopt},
  };
  for (const auto& c : cases) {
    // A relative XDG_CONFIG_HOME is passed over, so that row ends at /h/.config. An empty APPDATA
    // counts as unset, and with no HOME to fall back on the result is nullopt.
    EXPECT_EQ(known_folder(c.folder, env_of(c.env)), c.expected) << known_folder_variable(c.folder);
  }
}

}  // namespace
}  // namespace varn::platform
