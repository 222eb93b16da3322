#include "varn/zip/entry_name.hpp"

#include <array>

namespace varn::zip {
namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_upper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_upper(text[i]) != upper[i]) return false;
  }
  return true;
}

// Windows reads these as devices whatever follows the first dot.
bool is_device_name(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : plain) {
    if (equals_upper(base, device)) return true;
  }
  if (base.size() < 4) return false;
  std::string_view stem = base.substr(0, 3);
  if (!equals_upper(stem, "COM") && !equals_upper(stem, "LPT")) return false;
  std::string_view digit = base.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // Superscript one, two and three in UTF-8.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::optional<std::vector<std::string>> split_entry_name(std::string_view name) {
  if (name.empty() || is_separator(name.front())) return std::nullopt;
  if (name.find(':') != std::string_view::npos) return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;

  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    std::string_view component = name.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::nullopt;
    if (component.back() == '.' || component.back() == ' ') return std::nullopt;
    if (is_device_name(component)) return std::nullopt;
    components.emplace_back(component);
  }
  return components;
}

bool is_folder_entry_name(std::string_view name) { return !name.empty() && is_separator(name.back()); }

std::optional<std::filesystem::path> entry_place(const std::filesystem::path& destination, std::string_view name) {
  auto components = split_entry_name(name);
  if (!components) return std::nullopt;
  std::filesystem::path place = destination;
  for (const std::string& component : *components) place /= std::filesystem::path(component);

  // The rule above already keeps every name inside; check the joined path all the same.
  std::filesystem::path base = destination.lexically_normal();
  std::filesystem::path normal = place.lexically_normal();
  auto b = base.begin(), p = normal.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // "dest/" ends in an empty component
    if (p == normal.end() || *b != *p) return std::nullopt;
  }
  return place;
}

bool is_plain_entry_name(std::string_view name) {
  auto components = split_entry_name(name);
  if (!components || components->empty()) return false;
  std::string joined;
  for (const std::string& component : *components) {
    if (!joined.empty()) joined += '/';
    joined += component;
  }
  return joined == name;
}

}  // namespace varn::zip
