#include "varn/platform/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>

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
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
}

// ASCII text is lower-cased and its white space told without ICU: both must be ICU's answers.
TEST(Unicode, AsciiTextGetsIcusLowerCaseAndWhiteSpace) {
  std::string ascii;
  for (char32_t c = 0; c < 0x80; ++c) {
    EXPECT_EQ(is_white_space(c), u_isUWhiteSpace(static_cast<UChar32>(c)) != 0) << static_cast<int>(c);
    ascii += static_cast<char>(c);
  }
  std::string expected;
  icu::UnicodeString::fromUTF8(ascii).toLower(icu::Locale::getRoot()).toUTF8String(expected);
  EXPECT_EQ(to_lower(ascii), expected);
}

}  // namespace
}  // namespace varn::platform
