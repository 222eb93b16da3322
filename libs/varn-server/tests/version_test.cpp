/*
 * Checks how version texts become numbers and how version rows are sorted for display, newest
 * first. The parser cases pin down what is accepted; the ordering tests then use the comparator on
 * a fixed list and on random rows, where texts that do not parse must still have a definite place.
 */
#include "varn/server/version.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace varn::server;

TEST(MinecraftVersionParse, ReadsBothNumberingSchemesAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<MinecraftVersion> version;
  };
  // A leading 1 marks the older scheme and is dropped, so "1.20.4" gives {20, 4}; 20 and above is
  // read as a year, while 0, 2 and 19 are refused. Text after the third number is ignored, so
  // "1.20.4." passes, but "1.20." fails on its empty third part.
  const Case cases[] = {
      {"1.20.4", ReleaseVersion{20, 4}},
      {"1.21", ReleaseVersion{21, 0}},
      {"1.21.5-rc1", ReleaseVersion{21, 5}},
      {"1.21 Pre-Release 2", ReleaseVersion{21, 0}},
      {"1", ReleaseVersion{0, 0}},
      {"1.20.4.1", ReleaseVersion{20, 4}},
      {"1.20.4.", ReleaseVersion{20, 4}},
      {" 1.+20 ", ReleaseVersion{20, 0}},
      {"\xe3\x80\x80"
       "1.19.2\t",
       ReleaseVersion{19, 2}},
      {"25.1", YearBasedVersion{25, 1, 0}},
      {"26.1.2-snapshot-3", YearBasedVersion{26, 1, 2}},
      {"20", YearBasedVersion{20, 0, 0}},
      {"24w14a", std::nullopt},
      {"1.20.", std::nullopt},
      {"1..2", std::nullopt},
      {"2.0", std::nullopt},
      {"19.1", std::nullopt},
      {"0.1", std::nullopt},
      {"", std::nullopt},
      {"-1.20", std::nullopt},
      {"1.4294967296", std::nullopt},
      {"1.4294967295", ReleaseVersion{4294967295u, 0}},
      {"1.++2", std::nullopt},
      {"1.-2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_minecraft_version(c.text), c.version) << "'" << c.text << "'";
}

TEST(VersionOrdering, SortsNewestFirstWithUnparseableLast) {
  std::vector<VersionOption> list = {
      {"1.20.9", true}, {"24w14a", false}, {"1.21", true},  {"1.20.10", true}, {"25.1", true},
      {"1.21.0", true}, {"1.21.11", true}, {"25.1", false}, {"zzz", true},     {"26.1.2-snapshot-3", false},
      {"1.8", true},
  };
  std::sort(list.begin(), list.end(), compare_versions_newest_first);
  std::vector<std::string> texts;
  std::vector<bool> stable;
  for (const auto& v : list) {
    texts.push_back(v.minecraft_version);
    stable.push_back(v.stable);
  }
  // Numbers are compared as numbers, so 1.20.10 precedes 1.20.9. 1.21.0 and 1.21 parse alike and
  // are both stable, so their text decides, the greater first; std::sort promises nothing about
  // equal rows.
  EXPECT_EQ(texts, (std::vector<std::string>{"26.1.2-snapshot-3", "25.1", "25.1", "1.21.11", "1.21.0", "1.21",
                                             "1.20.10", "1.20.9", "1.8", "zzz", "24w14a"}));
  EXPECT_TRUE(stable[1]);  // the stable 25.1 before the unstable one
  EXPECT_FALSE(stable[2]);
}

// A comparator that is not a strict weak ordering makes std::sort misbehave; check the axioms
// over versions built to collide often (equal numbers, equal texts, unparseable ones).
TEST(VersionOrdering, IsAStrictWeakOrdering) {
  // The fixed seed gives the same rows on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const char* pieces[] = {"1", "20", "21", "25", "0", "2", "+1", "", "x", "00", "4294967296"};
  const char* suffixes[] = {"", "", "-rc1", " Pre-Release 1", ".", "-pre"};
  auto random_version = [&] {
    // The moduli 11 and 6 are the lengths of the two arrays and must change with them.
    std::string s = pieces[rng() % 11];
    int extra = static_cast<int>(rng() % 4);
    for (int i = 0; i < extra; ++i) s += std::string(".") + pieces[rng() % 11];
    s += suffixes[rng() % 6];
    return VersionOption{s, rng() % 2 == 0};
  };
  std::vector<VersionOption> rows;
  for (int i = 0; i < 60; ++i) rows.push_back(random_version());
  auto less = compare_versions_newest_first;
  // Equivalent means that neither sorts before the other, which is how std::sort sees a tie.
  auto equiv = [&](const VersionOption& a, const VersionOption& b) { return !less(a, b) && !less(b, a); };
  for (const auto& a : rows) {
    EXPECT_FALSE(less(a, a)) << a.minecraft_version;
    for (const auto& b : rows) {
      if (less(a, b)) {
        EXPECT_FALSE(less(b, a)) << a.minecraft_version << " / " << b.minecraft_version;
      }
      // All 60 * 60 * 60 = 216000 triples are tried, since a broken tie rule may show only when
      // three particular rows meet.
      for (const auto& c : rows) {
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c));
        }
        if (equiv(a, b) && equiv(b, c)) {
          EXPECT_TRUE(equiv(a, c));
        }
      }
    }
  }
}
