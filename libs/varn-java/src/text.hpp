// Text helpers of the probe: Unicode white space and lossy UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace varn::java::text {

bool is_space_at_start(std::string_view text, std::size_t& length);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace varn::java::text
