// parse -> render gives the text back; parse -> render afresh -> parse keeps every line; setting
// one key changes what the server reads in that key alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "varn/server/properties.hpp"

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

std::vector<PropertyLine> entries(ServerProperties properties) {
  for (PropertyLine& line : properties.lines) std::visit([](auto& l) { l.source.clear(); }, line);
  return properties.lines;
}

std::map<std::string, std::string> effective(const ServerProperties& properties) {
  std::map<std::string, std::string> map;
  for (const PropertyLine& line : properties.lines)
    if (const auto* p = std::get_if<Property>(&line)) map[p->key] = p->value;
  return map;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!valid_utf8(input)) return 0;  // the file reader refuses such text before parsing
  const ServerProperties parsed = parse_properties(input);

  // Untouched, the file comes back byte for byte.
  check(render_properties(parsed) == input);

  // Every line written afresh reads back as the same line: the escaping loses nothing.
  ServerProperties fresh = parsed;
  for (PropertyLine& line : fresh.lines) std::visit([](auto& l) { l.source.clear(); }, line);
  check(entries(parse_properties(render_properties(fresh))) == entries(parsed));

  // Setting one key changes what the server reads in that key only, and no other line.
  std::vector<std::string> keys;
  for (const PropertyLine& line : parsed.lines)
    if (const auto* p = std::get_if<Property>(&line)) keys.push_back(p->key);
  std::string key = keys.empty() ? std::string("k") : keys[size % keys.size()];
  std::string value(input.substr(0, input.find('\n')));
  ServerProperties edited = parsed;
  set_property(edited, key, value);
  const ServerProperties reread = parse_properties(render_properties(edited));
  std::map<std::string, std::string> expected = effective(parsed);
  expected[key] = value;
  check(effective(reread) == expected);
  check(entries(reread) == entries(edited));
  return 0;
}
