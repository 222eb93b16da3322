// Unicode text rules shared by the whole application (ICU underneath): full lower-casing
// for comparisons, sorting and search, and White_Space trimming. UTF-8 validity and the lossy
// reading are in utf8.hpp.
#pragma once

#include <string>
#include <string_view>

#include "varn/platform/utf8.hpp"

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

}  // namespace varn::platform
