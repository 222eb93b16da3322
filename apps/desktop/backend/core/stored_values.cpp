#include "core/stored_values.hpp"

#include "varn/platform/paths.hpp"
#include "varn/platform/utf8.hpp"

namespace varn::desktop {

bool longer_than(std::string_view text, std::size_t characters) {
  if (text.size() <= characters) return false;  // no character is shorter than a byte
  std::size_t count = 0;
  while (!text.empty()) {
    if (++count > characters) return true;
    text.remove_prefix(platform::utf8_sequence_at(text).length);
  }
  return false;
}

bool path_too_long(std::string_view path) { return path.size() > platform::kLongestPathBytes; }

}  // namespace varn::desktop
