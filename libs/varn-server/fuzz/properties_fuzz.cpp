// parse -> render gives the text back; parse -> render afresh -> parse keeps every line; setting
// one key changes what the server reads in that key alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "varn/platform/utf8.hpp"
#include "varn/server/properties.hpp"

using namespace varn::server;

namespace {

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
  if (!varn::platform::is_valid_utf8(input)) return 0;  // the file reader refuses such text before parsing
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
