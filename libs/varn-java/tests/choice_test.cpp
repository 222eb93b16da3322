/*
 * Checks how one runtime is picked from a list of installations against a minimum and an optional
 * maximum major version. The installations are built in memory and nothing is looked up on disk.
 * Each built home spells out version, kind and architecture, so an expected path is enough to tell
 * which entry was chosen.
 */
#include <gtest/gtest.h>

#include "varn/java/choice.hpp"

using namespace varn::java;

namespace {

JavaInstallation runtime(const std::string& full, bool jdk = true, const std::string& arch = "amd64") {
  JavaInstallation i;
  // The parse result is used unchecked, so the text given must be a valid version.
  // runtime("17.0.9", false) becomes major 17 with the home "/jvm/17.0.9-jre-amd64".
  i.version = *parse_java_version(full);
  i.home = "/jvm/" + full + (jdk ? "-jdk-" : "-jre-") + arch;
  i.java_exe = i.home / "bin" / "java";
  i.arch = arch;
  i.is_jdk = jdk;
  return i;
}

// The shape of the server folder's requirement record.
struct Requirement {
  std::uint32_t minimum;
  std::optional<std::uint32_t> maximum;
};

}  // namespace

// With bounds {8, 8} neither 21 nor 17 fits, so the closer 17 is chosen and flagged as too new.
// With {17, 11} the minimum still decides, and 17 is flagged because it lies above 11. With {11,
// 17} all bounds hold for 11.0.2, the lowest major that is high enough.
TEST(SelectRuntime, ChoosesTheRequiredMajorThenTheClosestNewerAndFlagsTooNew) {
  struct Case {
    std::string name;
    std::vector<JavaInstallation> installed;
    Requirement requirement;
    std::string chosen;
    bool too_new;
  } cases[] = {
      {"exact major wins",
       {runtime("21.0.1"), runtime("17.0.9"), runtime("1.8.0_392")},
       {17, {}},
       "/jvm/17.0.9-jdk-amd64",
       false},
      {"lowest at or above the minimum", {runtime("25"), runtime("21.0.1")}, {17, {}}, "/jvm/21.0.1-jdk-amd64", false},
      {"above the maximum is too new", {runtime("21.0.1"), runtime("17.0.9")}, {8, 8}, "/jvm/17.0.9-jdk-amd64", true},
      {"64-bit runtime before 32-bit kit",
       {runtime("17.0.9", true, "x86"), runtime("17.0.9", false)},
       {17, {}},
       "/jvm/17.0.9-jre-amd64",
       false},
      {"kit before runtime",
       {runtime("17.0.9", false), runtime("17.0.9", true)},
       {17, {}},
       "/jvm/17.0.9-jdk-amd64",
       false},
      // Discovery lists 17.0.10 before 17.0.9, and the choice keeps that order.
      {"newer update first in discovery order",
       {runtime("17.0.10"), runtime("17.0.9")},
       {17, {}},
       "/jvm/17.0.10-jdk-amd64",
       false},
      {"maximum below minimum", {runtime("21.0.1"), runtime("17.0.9")}, {17, 11}, "/jvm/17.0.9-jdk-amd64", true},
      {"within bounds",
       {runtime("21.0.1"), runtime("17.0.9"), runtime("11.0.2")},
       {11, 17},
       "/jvm/11.0.2-jdk-amd64",
       false},
  };
  for (const auto& c : cases) {
    auto choice = select_runtime(c.installed, c.requirement);
    const auto* chosen = std::get_if<ChosenRuntime>(&choice);
    // This one must stop the test, since the lines below dereference the pointer.
    ASSERT_NE(chosen, nullptr) << c.name;
    EXPECT_EQ(chosen->runtime->home, c.chosen) << c.name;
    EXPECT_EQ(chosen->too_new, c.too_new) << c.name;
    // A reference into the list, not a copy.
    EXPECT_GE(chosen->runtime, c.installed.data()) << c.name;
    EXPECT_LT(chosen->runtime, c.installed.data() + c.installed.size()) << c.name;
  }
}

TEST(SelectRuntime, ReportsWhatIsMissing) {
  std::vector<JavaInstallation> old = {runtime("17.0.9"), runtime("1.8.0_392")};
  // Majors 17 and 8 are both below 21, so nothing qualifies, and the answer carries 17 as the best
  // that is there.
  auto choice = select_runtime(old, Requirement{21, {}});
  ASSERT_TRUE(std::holds_alternative<MissingRuntime>(choice));
  auto missing = std::get<MissingRuntime>(choice);
  EXPECT_TRUE(missing.any_installed);
  EXPECT_EQ(missing.required, 21u);
  EXPECT_EQ(missing.newest_major, 17u);

  // The bounds can also be passed separately. With an empty list the newest major is reported as
  // 0.
  choice = select_runtime({}, 17, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<MissingRuntime>(choice));
  missing = std::get<MissingRuntime>(choice);
  EXPECT_FALSE(missing.any_installed);
  EXPECT_EQ(missing.required, 17u);
  EXPECT_EQ(missing.newest_major, 0u);
}

// Both entries agree in major version, architecture and kind, so only their position counts:
// 17.0.8 wins when listed first, although 17.0.9 is the newer update.
TEST(PickPreferred, KeepsListOrderForFullTies) {
  auto a = runtime("17.0.9");
  auto b = runtime("17.0.8");
  b.home = "/other";
  EXPECT_EQ(pick_preferred({&a, &b}, 17), &a);
  EXPECT_EQ(pick_preferred({&b, &a}, 17), &b);
  EXPECT_EQ(pick_preferred({}, 17), nullptr);
  // A single candidate is returned even though it is a 32-bit runtime of another major version;
  // the preferences only rank, they do not exclude.
  auto only = runtime("8", false, "x86");
  EXPECT_EQ(pick_preferred({&only}, 17), &only);
  std::vector<JavaInstallation> list = {runtime("21"), runtime("8")};
  // Of majors 21 and 8 only 21 reaches 9, and neither reaches 22.
  EXPECT_EQ(select_at_least(list, 9), &list[0]);
  EXPECT_EQ(select_at_least(list, 22), nullptr);
}
