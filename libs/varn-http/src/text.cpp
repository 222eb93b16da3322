/*
 * Checks an address for the https scheme and reads a length from header text, both without regard
 * to the locale and without throwing.
 */
#include "varn/http/text.hpp"

#include <limits>

namespace varn::http {

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  // One sign at most: "+12" gives 12, while "+", "++1" and an empty text give no value.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` never wraps: after 1844674407370955161 a final 5 gives
    // exactly the maximum, and a 6 is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace varn::http
