// The server.properties settings VARN understands: for each its key, the kind of value it
// takes, the value shown when the file lacks it, the screen's label and description, an
// optional recommendation and its group. Only these keys are ever written by VARN, and
// every value is checked against its kind first.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "varn/json/text.hpp"
#include "varn/server/properties.hpp"

namespace varn::desktop::shared {

enum class PropertyKindType { toggle, integer, choice, text };

struct PropertyKind {
  PropertyKindType type = PropertyKindType::text;
  std::int64_t min = 0, max = 0;          // integer only, both inclusive
  std::vector<std::string_view> options;  // choice only, in screen order
};

enum class PropertyCategory { World, Players, Network, Performance, Security };
std::string_view property_category_name(PropertyCategory category);

struct PropertySpec {
  PropertyKind kind;
  std::string_view key;
  std::string_view label;
  std::string_view description;
  std::string_view default_value;
  std::optional<std::string_view> recommendation;
  PropertyCategory category;
};

inline constexpr std::size_t kPropertyCount = 31;
const std::array<PropertySpec, kPropertyCount>& property_catalogue();

// The record whose key equals `key` byte for byte, or nullptr.
const PropertySpec* find_property_spec(std::string_view key);

// Why the value does not fit the record's kind ("Port has to be between 1 and 65535."),
// or nothing when it fits.
std::optional<std::string> check_property_value(const PropertySpec& spec, std::string_view value);

// {"type", then "min" and "max", or "options"}.
json::Value property_kind_to_json(const PropertyKind& kind);
// {"key","label","description","category","kind","default","recommendation","value"}.
json::Value property_view_to_json(const PropertySpec& spec, std::string_view value);

// The folder's server.properties; a missing file, or one that is not a regular file,
// reads as empty. An unreadable file (or one that is not UTF-8) is the "couldn't read the
// server's settings" error, not recorded.
Result<server::ServerProperties> read_server_properties(const std::filesystem::path& folder);

// Why a level-name the user typed is refused: anything but a plain folder name (a "/", a
// "\\" or a ".." of its own); nothing when it is one.
std::optional<std::string> level_name_refusal(std::string_view name);

// The name of the server's world folder: the last level-name when it holds something
// other than white space (exactly as stored), else "world", also when the file cannot be
// read. None when the level-name would reach outside the server folder: there is then no
// world folder to look at.
std::optional<std::string> world_folder_name(const std::filesystem::path& folder);

}  // namespace varn::desktop::shared
