/*
 * Walks UTF-8 one code point at a time with the ICU macros, in order to trim white space, check
 * bytes and repair them. A negative code point marks an ill-formed sequence: trimming stops there,
 * checking fails and repairing puts in a replacement. The trimmed results are views into the
 * caller's text.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace varn::java::text {

namespace {

const char* bytes_of(std::string_view text) { return text.data(); }

}  // namespace

// length is written only when the answer is true; it is the byte size of the white space
// character, which can be more than one.
bool is_space_at_start(std::string_view text, std::size_t& length) {
  if (text.empty()) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes_of(text));
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, n, c);
  if (c < 0 || !u_isUWhiteSpace(c)) return false;
  length = static_cast<std::size_t>(i);
  return true;
}

std::string_view trim_start(std::string_view text) {
  std::size_t length = 0;
  while (is_space_at_start(text, length)) text.remove_prefix(length);
  return text;
}

std::string_view trim_end(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes_of(text));
  auto end = static_cast<std::int32_t>(text.size());
  while (end > 0) {
    std::int32_t i = end;
    UChar32 c;
    U8_PREV(s, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    // end moves only after the character proved to be white space, so the character that stops the
    // loop stays in the result.
    end = i;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes_of(bytes));
  const auto n = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes_of(bytes));
  const auto n = static_cast<std::int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      // These three bytes are U+FFFD in UTF-8. Well-formed characters are copied byte for byte
      // below.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

}  // namespace varn::java::text
