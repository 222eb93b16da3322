// UTF-8 as the whole application reads it: well-formed means no overlong form, no encoded
// surrogate, nothing past U+10FFFF and no sequence cut short. One validator and one lossy
// reading, which replaces each maximal subpart of an ill-formed sequence by one U+FFFD (as
// Unicode and WHATWG do), so the console, the JSON writers, HTTP bodies, logs, the window and
// every file read agree on what a text is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varn::platform {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The sequence at the start of non-empty `bytes`: a well-formed one (1 to 4 bytes), or the
// maximal subpart of an ill-formed one (1 to 3 bytes), which the lossy reading replaces by one
// U+FFFD.
struct Utf8Sequence {
  std::size_t length = 0;
  bool well_formed = false;
};

inline Utf8Sequence utf8_sequence_at(std::string_view bytes) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte; the later ones are 80..BF
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;  // below: overlong
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;  // above: a surrogate
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    length = 3;
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;  // below: overlong
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;  // above: past U+10FFFF
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else {
    return {1, false};
  }
  if (bytes.size() < 2 || byte(1) < low || byte(1) > high) return {1, false};
  for (std::size_t k = 2; k < length; ++k) {
    if (k >= bytes.size() || (byte(k) & 0xC0) != 0x80) return {k, false};
  }
  return {length, true};
}

// The code point of `sequence`, a well-formed sequence as utf8_sequence_at measured it.
inline char32_t utf8_code_point(std::string_view sequence) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
  switch (sequence.size()) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

// `code_point` (a scalar value: at most U+10FFFF and no surrogate) written as UTF-8 at the end of
// `out`.
void append_utf8(std::string& out, char32_t code_point);

// Whether every byte of `bytes` belongs to a well-formed sequence.
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8 text, each maximal subpart of an ill-formed sequence replaced by one U+FFFD
// (a sequence cut short at the end is one replacement; an overlong form or a surrogate is one
// per byte, since no second byte can continue it).
std::string lossy_utf8(std::string_view bytes);

// The longest front of `utf8` of at most `max_bytes` bytes that cuts no sequence in half.
std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes);

}  // namespace varn::platform
