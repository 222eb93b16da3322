// server.properties as an ordered list of lines that keeps everything the file holds: comments,
// blank lines, unknown and duplicate keys, their order. Editing changes only the values set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn/platform/file_io.hpp"

namespace varn::server {

// A key and a value, both decoded (escapes resolved).
struct Property {
  std::string key;
  std::string value;
  bool operator==(const Property&) const = default;
};

// The raw line as it stood, without its line end; nothing in it is decoded.
struct Comment {
  std::string text;
  bool operator==(const Comment&) const = default;
};

// An empty or whitespace-only line.
struct Blank {
  bool operator==(const Blank&) const = default;
};

using PropertyLine = std::variant<Property, Comment, Blank>;

struct ServerProperties {
  std::vector<PropertyLine> lines;
  bool operator==(const ServerProperties&) const = default;
};

// Never fails: every line becomes one of the three kinds.
ServerProperties parse_properties(std::string_view text);
// Every line ends in a single line feed; property lines are written as key=value.
std::string render_properties(const ServerProperties& properties);

std::string escape_property_text(std::string_view text, bool is_key);
std::string unescape_property_text(std::string_view text);

// Changes the first property with exactly this key, or appends one at the end.
void set_property(ServerProperties& properties, std::string_view key, std::string_view value);

// The value of the first property with this key, when it reads as a decimal number in range.
std::optional<std::uint32_t> max_players(const ServerProperties& properties);
std::optional<std::uint32_t> view_distance(const ServerProperties& properties);
std::optional<std::uint16_t> server_port(const ServerProperties& properties);

// Reads the file as UTF-8 (invalid UTF-8 is an invalid-data error) and parses it.
platform::IoResult<ServerProperties> read_properties(const std::filesystem::path& path);

// Writes the rendered list as the file's whole content. The text goes to a temporary sibling
// that is synced and renamed over the file, keeping the file's permissions, so a crash or a
// full disk never leaves a truncated file behind.
platform::IoStatus write_properties(const ServerProperties& properties,
                                    const std::filesystem::path& path);

}  // namespace varn::server
