#include "varn/platform/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varn::platform {
namespace {

const std::string R(kReplacementCharacter);

// What ICU makes of the bytes: whether every code point decodes, and its lossy conversion.
bool icu_valid(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string icu_lossy(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

TEST(Utf8, EachTextIsValidOrReadsWithOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::optional<std::string> lossy;  // none: well-formed, read as it is
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii \x7F", std::nullopt},
      {"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD", std::nullopt},  // edges of each length
      {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", std::nullopt},                                      // U+10000, U+10FFFF
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"\x80", R},      // a continuation byte alone
      {"\xC3", R},      // cut short at the end
      {"\xE2\x82", R},  // cut short at the end
      {"\xF0\x9F\x98"
       "a",
       R + "a"},                            // cut short before ASCII
      {"\xC0\xAF", R + R},                  // overlong lead bytes are never valid
      {"\xE0\x80\x80", R + R + R},          // an overlong three-byte form
      {"\xF0\x80\x80\x80", R + R + R + R},  // an overlong four-byte form
      {"\xED\xA0\x80", R + R + R},          // an encoded surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xF5\x80", R + R},                  // a lead byte no sequence starts with
      {"a\xFF"
       "b",
       "a" + R + "b"},
      // The Unicode standard's example of maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const Case& c : cases) {
    const std::string shown = testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.lossy) << shown;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy.value_or(c.bytes)) << shown;
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes))) << shown;
  }
}

TEST(Utf8, AgreesWithIcuOnEveryShortRunOfBoundaryBytes) {
  // Each byte that starts, ends or breaks a range of the rule, in every run of up to four.
  const unsigned char alphabet[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                    0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> runs = {""};
  for (std::size_t from = 0, length = 1; length <= 4; ++length) {
    const std::size_t to = runs.size();
    for (std::size_t i = from; i < to; ++i)
      for (unsigned char b : alphabet) runs.push_back(runs[i] + static_cast<char>(b));
    from = to;
  }
  std::size_t disagreements = 0;
  for (const std::string& run : runs) {
    const bool valid = is_valid_utf8(run);
    if (valid == icu_valid(run) && lossy_utf8(run) == icu_lossy(run)) continue;
    if (++disagreements <= 5) ADD_FAILURE() << testing::PrintToString(run) << " read otherwise than ICU reads it";
  }
  EXPECT_EQ(disagreements, 0u) << "of " << runs.size();
}

TEST(Utf8, AcceptsWellFormedTextAndRefusesBrokenSequences) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // cut off
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

TEST(Utf8, ASequenceMeasuredWellFormedDecodesToItsCodePoint) {
  const std::pair<std::string_view, char32_t> cases[] = {
      {"A", U'A'},
      {"\xC2\x80", U'\u0080'},
      {"\xDF\xBF", U'\u07FF'},
      {"\xE2\x80\xA8", U'\u2028'},
      {"\xEF\xBF\xBD", U'\uFFFD'},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF'},
  };
  for (auto [bytes, code_point] : cases) {
    const Utf8Sequence sequence = utf8_sequence_at(bytes);
    ASSERT_TRUE(sequence.well_formed);
    EXPECT_EQ(sequence.length, bytes.size());
    EXPECT_EQ(utf8_code_point(bytes), code_point);
  }
}

TEST(Utf8, EveryScalarValueIsWrittenAsICUWritesItAndReadsBackAsItself) {
  std::size_t disagreements = 0;
  for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    if (code_point == 0xD800) code_point = 0xE000;  // surrogates are no scalar values
    std::string written;
    append_utf8(written, code_point);
    std::string icu;
    icu::UnicodeString(static_cast<UChar32>(code_point)).toUTF8String(icu);
    const Utf8Sequence sequence = utf8_sequence_at(written);
    if (written == icu && sequence.well_formed && sequence.length == written.size() &&
        utf8_code_point(written) == code_point)
      continue;
    if (++disagreements <= 5) ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(code_point);
  }
  EXPECT_EQ(disagreements, 0u);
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
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3},   {4, 3},
                                                       {5, 3}, {6, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (auto [max, kept] : cases) EXPECT_EQ(utf8_prefix(text, max), text.substr(0, kept)) << max;
}

}  // namespace
}  // namespace varn::platform
