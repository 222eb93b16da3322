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

// Each line keeps `source`: its bytes as they stood in the file, continuation lines and line
// end included. Lines are written back from it, so a save changes nothing but the lines that
// were set. A line made or set here has an empty source and is written afresh.

// A key and a value, both decoded (escapes resolved, continuation lines joined).
struct Property {
  std::string key;
  std::string value;
  std::string source;
  bool operator==(const Property&) const = default;
};

// The raw line as it stood, without its line end; nothing in it is decoded.
struct Comment {
  std::string text;
  std::string source;
  bool operator==(const Comment&) const = default;
};

// A line that holds no entry: empty, white space only, or a lone continuation that led nowhere.
struct Blank {
  std::string source;
  bool operator==(const Blank&) const = default;
};

using PropertyLine = std::variant<Property, Comment, Blank>;

struct ServerProperties {
  std::vector<PropertyLine> lines;
  bool operator==(const ServerProperties&) const = default;
};

// Reads the text as the server does (the Java properties rules): space, tab and form feed also
// separate key and value, a line ending in an odd number of backslashes goes on at the next line
// (its leading white space dropped), and a line may end in LF, CR LF or a lone CR.
// Never fails: every line becomes one of the three kinds.
ServerProperties parse_properties(std::string_view text);
// Lines with a source come out as they went in; the others as key=value and a line feed.
std::string render_properties(const ServerProperties& properties);

std::string escape_property_text(std::string_view text, bool is_key);
std::string unescape_property_text(std::string_view text);

// The value the server uses: that of the last property with exactly this key.
const std::string* find_property(const ServerProperties& properties, std::string_view key);

// Changes the last property with exactly this key (the one the server reads), or appends one
// at the end. Setting the value a line already has leaves the line as it stood.
void set_property(ServerProperties& properties, std::string_view key, std::string_view value);

// The value of the last property with this key, when it reads as a decimal number in range.
std::optional<std::uint32_t> max_players(const ServerProperties& properties);
std::optional<std::uint32_t> view_distance(const ServerProperties& properties);
std::optional<std::uint16_t> server_port(const ServerProperties& properties);

// Reads the file as UTF-8 (invalid UTF-8 is an invalid-data error) and parses it.
platform::IoResult<ServerProperties> read_properties(const std::filesystem::path& path);

// Writes the rendered list as the file's whole content. The text goes to a temporary sibling
// that is synced and renamed over the file, keeping the file's permissions, so a crash or a
// full disk never leaves a truncated file behind.
platform::IoStatus write_properties(const ServerProperties& properties, const std::filesystem::path& path);

}  // namespace varn::server
