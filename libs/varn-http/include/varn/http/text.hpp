// Small readers used on response data.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varn::http {

// True when `url` starts with "https://" (letter case ignored, as in URL schemes).
bool is_https_url(std::string_view url);

// A Content-Length value: an optional leading "+", then decimal digits only, without overflow.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

}  // namespace varn::http
