/*
 * Pins down which strings parse_version reads as versions and how the results compare. Parsing
 * gives either all the parts or nothing, and the order test builds on it by parsing each string of
 * a sorted list first.
 */
#include <gtest/gtest.h>

#include "varn/update/version.hpp"

namespace varn::update {
namespace {

TEST(ParseVersion, ReadsSemanticVersionsAndRefusesEverythingElse) {
  auto v = parse_version("1.20.3-rc.1+build.5");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.5");
  // Leading zeros are refused in the numbers and in numeric pre-release parts alike. The last
  // input has twenty digits and is larger than a 64-bit number can hold, so it must be refused and
  // not wrap round.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "1.2.3+",
                          "1.2.3-a b", "1.2.x", "-1.2.3", "1.2.3-ä", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
}

TEST(VersionOrder, FollowsSemanticVersionPrecedence) {
  // Each is lower than the next.
  const char* ordered[] = {"0.0.9",      "0.1.0-alpha",  "0.1.0-alpha.1", "0.1.0-alpha.beta",
                           "0.1.0-beta", "0.1.0-beta.2", "0.1.0-beta.11", "0.1.0-rc.1",
                           "0.1.0",      "0.1.1",        "0.2.0",         "0.10.0",
                           "1.0.0"};
  // Comparing neighbours is enough for a consistent order.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_version(ordered[i]), b = parse_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(*b, *a) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata is kept by the parser but left out of the comparison.
  EXPECT_EQ(*parse_version("1.0.0+a"), *parse_version("1.0.0+b"));
}

}  // namespace
}  // namespace varn::update
