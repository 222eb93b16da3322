#include "varn/http/text.hpp"

#include <gtest/gtest.h>

namespace varn::http {
namespace {

TEST(ContentLength, ReadsPlusAndDigitsOnlyWithoutOverflow) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"150000", 150000},
      {"+42", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text), c.value) << c.text;
}

TEST(Utf8, AcceptsWellFormedTextAndRefusesBrokenSequences) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("plain ascii"));
  EXPECT_TRUE(is_utf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_utf8("\xC3"));              // cut off
  EXPECT_FALSE(is_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_utf8("\xFF"));
}

TEST(HttpsUrl, RecognisesOnlyTheHttpsScheme) {
  EXPECT_TRUE(is_https_url("https://example.localhost/x"));
  EXPECT_TRUE(is_https_url("HTTPS://example.localhost/x"));
  EXPECT_FALSE(is_https_url("http://example.localhost/x"));
  EXPECT_FALSE(is_https_url("ftp://x"));
  EXPECT_FALSE(is_https_url("https:/x"));
  EXPECT_FALSE(is_https_url(""));
}

}  // namespace
}  // namespace varn::http
