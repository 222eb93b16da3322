/*
 * Pins down the UTF-8 helpers of varn::platform with literal byte strings: lower-casing, trimming,
 * validation, lossy repair and cutting to a byte budget. Input and expected output are spelled as
 * bytes wherever a glyph would be invisible or ambiguous. Ill-formed input runs through several of
 * the tests, because the helpers treat it differently.
 */
#include "varn/platform/unicode.hpp"

#include <gtest/gtest.h>

namespace varn::platform {
namespace {

TEST(Unicode, LowerCasesWithFullMappingsNotJustAscii) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"C:/Program Files/VARN", "c:/program files/varn"},
      {"ÄÖÜ ÉCOLE", "äöü école"},
      {"\xE1\xBA\x9E", "\xC3\x9F"},  // capital sharp s -> ß
      {"\xC4\xB0", "i\xCC\x87"},     // İ -> i + combining dot above (two code points)
      {"ΟΔΟΣ", "οδος"},              // final sigma
      {"Ⅻ", "ⅻ"},                    // roman numeral
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  // The byte FF cannot occur in UTF-8, so it comes out as U+FFFD while the B after it is still
  // lowered. The literal is split because B is a hex digit and would otherwise join the escape.
  EXPECT_EQ(to_lower("a\xFF"
                     "B"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Unicode, TrimsEveryWhiteSpaceCharacterAndNothingElse) {
  EXPECT_EQ(trim_white_space(" \t\n\r\v\f eula \xC2\xA0\xE3\x80\x80"), "eula");  // NBSP, ideographic space
  EXPECT_EQ(trim_white_space("\xE2\x80\xA8x y\xC2\x85"), "x y");                 // line separator, NEL
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space_start("  a  "), "a  ");
  EXPECT_EQ(trim_white_space_end("  a  "), "  a");
  // Trimming passes an ill-formed byte through unchanged, where to_lower and lossy_utf8 replace
  // it.
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
}

TEST(Unicode, ReplacesEachIllFormedSequenceWithTheReplacementCharacter) {
  EXPECT_TRUE(is_valid_utf8("plain \xE2\x82\xAC"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");  // a truncated sequence is one replacement
  EXPECT_EQ(lossy_utf8("ok \xEF\xBF\xBD"), "ok \xEF\xBF\xBD");
}

TEST(Unicode, APrefixOfAtMostSoManyBytesNeverCutsASequence) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1, 2, 3 and 4 bytes
  // Pairs of byte limit and bytes kept. The sequences end at 1, 3, 6 and 10, so a limit of 5 lands
  // inside the third one and falls back to 3.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3},   {4, 3},
                                                       {5, 3}, {6, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (auto [max, kept] : cases) EXPECT_EQ(utf8_prefix(text, max), text.substr(0, kept)) << max;
}

}  // namespace
}  // namespace varn::platform
