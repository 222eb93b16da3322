// Unicode text rules shared by the whole application (ICU underneath): full lower-casing
// for comparisons, sorting and search, White_Space trimming, and UTF-8 validity.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varn::platform {

// Full Unicode lower-case mapping, not locale-tailored ("ẞ" -> "ß", "İ" -> "i̇", a final
// "Σ" -> "ς"). Invalid UTF-8 is first replaced as by lossy_utf8.
std::string to_lower(std::string_view utf8);

// True for code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space characters (a view into `utf8`).
std::string_view trim_white_space(std::string_view utf8);
std::string_view trim_white_space_start(std::string_view utf8);
std::string_view trim_white_space_end(std::string_view utf8);

// The longest front of `utf8` of at most `max_bytes` bytes that cuts no sequence in half.
std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes);

bool is_valid_utf8(std::string_view bytes);
// Each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace varn::platform
