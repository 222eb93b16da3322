/*
 * Encodes code points as UTF-8, checks and repairs byte strings, and shortens text without
 * splitting a character. The checker and the repairer share one walk: skip_ascii jumps over plain
 * runs, and utf8_sequence_at judges what stands at the next other byte and how far to move on.
 */
#include "varn/platform/utf8.hpp"

namespace varn::platform {
namespace {

// Where the first byte at or after `at` that is not ASCII stands.
std::size_t skip_ascii(std::string_view bytes, std::size_t at) {
  while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80) ++at;
  return at;
}

}  // namespace

void append_utf8(std::string& out, char32_t code_point) {
  const auto byte = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (code_point < 0x80) {
    byte(code_point);
  } else if (code_point < 0x800) {
    byte(0xC0 | (code_point >> 6));
    byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    // U+20AC gives E2 82 AC: the top four bits go into the first byte, then six bits into each of
    // the next two.
    byte(0xE0 | (code_point >> 12));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  } else {
    byte(0xF0 | (code_point >> 18));
    byte(0x80 | ((code_point >> 12) & 0x3F));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t at = skip_ascii(bytes, 0); at < bytes.size(); at = skip_ascii(bytes, at)) {
    const Utf8Sequence sequence = utf8_sequence_at(bytes.substr(at));
    if (!sequence.well_formed) return false;
    at += sequence.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t copied = 0;  // start of the bytes not yet copied to `out`
  for (std::size_t at = skip_ascii(bytes, 0); at < bytes.size(); at = skip_ascii(bytes, at)) {
    const Utf8Sequence sequence = utf8_sequence_at(bytes.substr(at));
    if (!sequence.well_formed) {
      // Memory is set aside at the first replacement, with a little room because the replacement
      // mark can be longer than the bytes it stands for.
      if (copied == 0) out.reserve(bytes.size() + 8);
      out.append(bytes.substr(copied, at - copied));
      out.append(kReplacementCharacter);
      copied = at + sequence.length;
    }
    at += sequence.length;
  }
  if (copied == 0) return std::string(bytes);  // nothing replaced: one copy
  out.append(bytes.substr(copied));
  return out;
}

std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes) {
  if (utf8.size() <= max_bytes) return utf8;
  // utf8[end] is the first byte left out. If it is a continuation byte the cut falls inside a
  // character, so end moves back to that character's start: a two-byte character with a limit of 1
  // gives an empty view.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return utf8.substr(0, end);
}

}  // namespace varn::platform
