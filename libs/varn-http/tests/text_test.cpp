/*
 * Checks the two text helpers of the client, the parser for length headers and the test for https
 * addresses, with plain tables of inputs and no network.
 */
#include "varn/http/text.hpp"

#include <gtest/gtest.h>

namespace varn::http {
namespace {

// The largest 64-bit value is accepted, and one more must give no value instead of wrapping round
// to 0. A single leading plus is allowed, but not without digits.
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

// The scheme is matched without regard to case, and both slashes are required.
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
