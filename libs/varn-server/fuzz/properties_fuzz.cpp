// parse -> render -> parse keeps every line, except where the file format itself cannot carry a
// line through unchanged (see `survives_rendering`); those lines must settle after one round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "varn/server/properties.hpp"
#include "white_space.hpp"

using namespace varn::server;

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    if ((n == 2 && c < 0x80) || (n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// The writer escapes tab, line feed and carriage return everywhere and a space in keys; any
// other white space goes out as it is, and the next read trims it where the reader trims.
bool escaped_by_writer(char c, bool in_key) {
  return c == '\t' || c == '\n' || c == '\r' || (in_key && c == ' ');
}

bool loses_start(std::string_view s, bool in_key) {
  std::size_t n = s.empty() ? 0 : varn::server::text::white_space_at(s, 0);
  return n > 0 && !(n == 1 && escaped_by_writer(s[0], in_key));
}

// At the end of a key even an escaped space is trimmed (before unescaping), leaving its backslash.
bool loses_end_of_key(std::string_view s) {
  std::size_t n = varn::server::text::white_space_before(s, s.size());
  return n > 0 && !(n == 1 && escaped_by_writer(s.back(), false));
}

bool survives_rendering(const PropertyLine& line) {
  if (const auto* c = std::get_if<Comment>(&line)) return c->text.empty() || c->text.back() != '\r';
  if (const auto* p = std::get_if<Property>(&line)) {
    // A key's leading "#" or "!" is written unescaped and reads back as a comment.
    if (!p->key.empty() && (p->key[0] == '#' || p->key[0] == '!')) return false;
    if (loses_start(p->key, true) || loses_end_of_key(p->key)) return false;
    if (loses_start(p->value, false)) return false;
  }
  return true;
}

// Every line the format can carry comes back unchanged; the line count never changes.
void check_round_trip(const ServerProperties& list) {
  ServerProperties again = parse_properties(render_properties(list));
  if (again.lines.size() != list.lines.size()) std::abort();
  for (std::size_t i = 0; i < list.lines.size(); ++i) {
    if (survives_rendering(list.lines[i]) && !(again.lines[i] == list.lines[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!valid_utf8(input)) return 0;  // the file reader refuses such text before parsing
  ServerProperties first = parse_properties(input);
  check_round_trip(first);
  // A list that went through one save behaves the same way on the next.
  check_round_trip(parse_properties(render_properties(first)));
  return 0;
}
