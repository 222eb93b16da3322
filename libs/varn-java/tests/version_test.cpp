/*
 * Pins the pure text and ordering rules behind Java discovery, without starting a process. Version
 * texts are parsed into a major number and a cleaned full text, properties are picked out of a
 * runtime's printed settings, and versions are compared number by number. The final test builds
 * installation records in memory and checks the sort order that rests on that comparison.
 */
#include <gtest/gtest.h>

#include "varn/java/discovery.hpp"
#include "varn/java/install.hpp"

using namespace varn::java;

TEST(ParseJavaVersion, ReadsTheMajorFromModernAndLegacyTexts) {
  struct Case {
    std::string text;
    // No value means that the text must be refused; the row's full text is then not looked at.
    std::optional<std::uint32_t> major;
    std::string full;
  } cases[] = {
      {"1.8.0_392", 8, "1.8.0_392"},
      {"\"17.0.9\"", 17, "17.0.9"},
      {"  \"\"21.0.1\"\"  ", 21, "21.0.1"},
      {" \" 11.0.2 \" ", 11, "11.0.2"},
      {"\u00a017.0.9\u3000", 17, "17.0.9"},  // Unicode white space is trimmed too
      {"10.0.2", 10, "10.0.2"},
      {"21", 21, "21"},
      {"21-ea", 21, "21-ea"},
      {"17+35", 17, "17+35"},
      {"11.0.21+9-LTS", 11, "11.0.21+9-LTS"},
      {"1", 1, "1"},
      {"1.x", std::nullopt, ""},
      {"1.", std::nullopt, ""},
      {".5", std::nullopt, ""},
      {"-1", std::nullopt, ""},
      {"4294967295", 4294967295u, "4294967295"},
      {"4294967296", std::nullopt, ""},
      {"17a.0", std::nullopt, ""},
      {"", std::nullopt, ""},
      {" \"\" ", std::nullopt, ""},
  };
  // A leading 1 followed by a dot is the legacy form, so 1.8.0_392 gives 8, and 1.x fails because
  // its second part is no number; a lone 1 stays 1. The major must fit 32 bits: 4294967295 passes
  // and 4294967296 is refused. It may be followed by a dot, minus or plus, but not by a letter as
  // in 17a.0.
  for (const auto& c : cases) {
    auto version = parse_java_version(c.text);
    if (!c.major) {
      EXPECT_EQ(version, std::nullopt) << c.text;
      continue;
    }
    ASSERT_TRUE(version) << c.text;
    EXPECT_EQ(version->major, *c.major) << c.text;
    EXPECT_EQ(version->full, c.full) << c.text;
  }
}

TEST(FindPropertyValue, TakesTheFirstWholeNameFollowedByEquals) {
  const std::string text =
      "Property settings:\r\n"
      "    java.version.date = 2023-10-17\r\n"
      "    java.vendor =\r\n"
      "    java.version   =  17.0.9  \r\n"
      "    java.version = 99\n"
      "    os.arch amd64\n"
      "    os.arch= x86\n";
  // The date line comes first and shares the prefix, so the whole name has to match; the later 99
  // loses because the first match counts.
  EXPECT_EQ(find_property_value(text, "java.version"), "17.0.9");
  EXPECT_EQ(find_property_value(text, "java.vendor"), "");  // present, empty
  EXPECT_EQ(find_property_value(text, "java.version.date"), "2023-10-17");
  // The earlier os.arch line has no equals sign and is passed over instead of ending the search
  // with nothing.
  EXPECT_EQ(find_property_value(text, "os.arch"), "x86");
  EXPECT_EQ(find_property_value(text, "java.home"), std::nullopt);
  EXPECT_EQ(find_property_value(text, "Java.version"), std::nullopt);  // names are case-sensitive
}

TEST(CompareJavaVersions, OrdersByNumbersNotByText) {
  struct Case {
    std::string newer;
    std::string older;
  } cases[] = {
      {"17.0.10", "17.0.9"},
      {"21.0.1", "21"},
      {"1.8.0_401", "1.8.0_392"},
      {"17.0.21.1", "17.0.21"},
      {"21", "21-ea"},
      {"21-ea+35", "21-ea+9"},
      {"17.0.9+11", "17.0.9+9"},
      {"11.0.100", "11.0.99"},
      {"17.0.18446744073709551617", "17.0.18446744073709551616"},  // beyond 64 bits still ordered
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(compare_java_versions(c.newer, c.older) > 0) << c.newer << " vs " << c.older;
    EXPECT_TRUE(compare_java_versions(c.older, c.newer) < 0) << c.older << " vs " << c.newer;
  }
  EXPECT_TRUE(compare_java_versions("17.0.9", "17.0.9") == 0);
}

namespace {

// Encodes the version, kind and architecture in the last folder name, such as 17.0.9-jre-amd64, so
// that a sorted list can be checked by names alone.
JavaInstallation runtime(std::string full, std::uint32_t major, bool jdk = true,
                         std::optional<std::string> arch = "amd64", std::string home = "/j") {
  JavaInstallation i;
  // Must run before the moves below, which leave full and arch without dependable contents.
  i.home = home + "/" + full + (jdk ? "-jdk" : "-jre") + (arch ? "-" + *arch : "");
  i.java_exe = i.home / "bin" / "java";
  i.version = {major, std::move(full)};
  i.arch = std::move(arch);
  i.is_jdk = jdk;
  return i;
}

std::vector<std::string> homes(const std::vector<JavaInstallation>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.home.filename().string());
  return out;
}

}  // namespace

TEST(CompareInstallations, ListsNewestFirstThen64BitThenDevelopmentKitsThenHome) {
  std::vector<JavaInstallation> list = {
      runtime("17.0.9", 17, false),
      runtime("1.8.0_392", 8),
      runtime("17.0.9", 17, true, "x86"),
      runtime("17.0.10", 17),
      runtime("21.0.1", 21),
      runtime("17.0.9", 17),
      runtime("21", 21),
  };
  // A negative result means listed earlier, hence newer. Among the three 17.0.9 entries the 64-bit
  // JRE precedes the x86 kit, so word size outranks having javac.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return compare_installations(a, b) < 0; });
  EXPECT_EQ(homes(list),
            (std::vector<std::string>{"21.0.1-jdk-amd64", "21-jdk-amd64", "17.0.10-jdk-amd64", "17.0.9-jdk-amd64",
                                      "17.0.9-jre-amd64", "17.0.9-jdk-x86", "1.8.0_392-jdk-amd64"}));

  // Identical but for the home: component by component, case significant.
  auto a = runtime("17.0.9", 17, true, "amd64", "/j/B");
  auto b = runtime("17.0.9", 17, true, "amd64", "/j/a");
  auto c = runtime("17.0.9", 17, true, "amd64", "/j-x");
  // Upper-case B (0x42) sorts before lower-case a (0x61); ignoring case would reverse this pair.
  EXPECT_TRUE(compare_installations(a, b) < 0);
  // As text the minus sign (0x2D) would come before the slash (0x2F) and reverse the result; by
  // components, j is a prefix of j-x and so comes first.
  EXPECT_TRUE(compare_installations(b, c) < 0);  // "/j/a" before "/j-x" by components, not by text
}
