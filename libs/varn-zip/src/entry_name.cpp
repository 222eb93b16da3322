/*
 * Turns a stored entry name into a path under a destination folder, and tests names for folder
 * form and plain form. Placing and the plain test both split the name first and refuse what the
 * split refuses; the folder test reads only the last character, so its yes does not mean the name
 * can be placed.
 */
#include "varn/zip/entry_name.hpp"

namespace varn::zip {

std::optional<std::vector<std::string>> split_entry_name(std::string_view name, platform::NameRule rule) {
  if (name.empty()) return std::nullopt;
  return platform::split_stored_path(name, rule);
}

bool is_folder_entry_name(std::string_view name, platform::NameRule rule) {
  if (name.empty()) return false;
  return name.back() == '/' || (rule == platform::NameRule::windows && name.back() == '\\');
}

std::optional<std::filesystem::path> entry_place(const std::filesystem::path& destination, std::string_view name,
                                                 platform::NameRule rule) {
  auto components = split_entry_name(name, rule);
  if (!components) return std::nullopt;
  std::filesystem::path place = destination;
  for (const std::string& component : *components) place /= std::filesystem::path(component);

  // The rule above already keeps every name inside; check the joined path all the same.
  std::filesystem::path base = destination.lexically_normal();
  // Compares whole components, not text: with base /out, /out/a passes but /outer/a stops at
  // "outer".
  std::filesystem::path normal = place.lexically_normal();
  auto b = base.begin(), p = normal.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // "dest/" ends in an empty component
    if (p == normal.end() || *b != *p) return std::nullopt;
  }
  return place;
}

bool is_plain_entry_name(std::string_view name, platform::NameRule rule) {
  auto components = split_entry_name(name, rule);
  if (!components || components->empty()) return false;
  std::string joined;
  for (const std::string& component : *components) {
    if (!joined.empty()) joined += '/';
    joined += component;
  }
  // Components a and b rejoin as "a/b", so a name split at a backslash differs here and is not
  // plain.
  return joined == name;
}

}  // namespace varn::zip
