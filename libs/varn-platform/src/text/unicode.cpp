/*
 * Lower-cases UTF-8 text and trims Unicode white space from it, using ICU where ASCII rules are
 * not enough. The trims decode one character at a time from either end and return views into the
 * caller's bytes, so the text must outlive the result.
 */
#include "varn/platform/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace varn::platform {

namespace {

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  // ASCII letters have one-letter lower cases in every mapping: no table to consult.
  if (is_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t c) {
  // White_Space in ASCII: tab, line feed, vertical tab, form feed, carriage return and space.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_white_space_start(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < length) {
    int32_t next = i;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // Bytes that are not well-formed UTF-8 give a negative c; they end the trim and stay in the
    // text.
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    i = next;
  }
  return utf8.substr(static_cast<std::size_t>(i));
}

std::string_view trim_white_space_end(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t end = static_cast<int32_t>(utf8.size());
  while (end > 0) {
    int32_t prev = end;
    UChar32 c;
    // Steps prev back to the start of the character before it, so a white space of several bytes
    // is removed whole.
    U8_PREV(s, 0, prev, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return utf8.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim_white_space(std::string_view utf8) { return trim_white_space_end(trim_white_space_start(utf8)); }

}  // namespace varn::platform
