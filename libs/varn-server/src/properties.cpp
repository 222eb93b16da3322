#include "varn/server/properties.hpp"
#include "white_space.hpp"

#include <charconv>
#include <limits>


namespace varn::server {

namespace {

// Length of the UTF-8 character starting at s[i]; a stray byte counts as one character.
std::size_t char_length(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The characters after "\u": an optional "+", then one or more hex digits, nothing else.
std::optional<char32_t> parse_hex_escape(std::string_view taken) {
  if (!taken.empty() && taken.front() == '+') taken.remove_prefix(1);
  if (taken.empty()) return std::nullopt;
  char32_t value = 0;
  for (char c : taken) {
    int d = hex_value(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(d);
  }
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  return value;
}

PropertyLine parse_line(std::string_view line) {
  std::string_view rest = text::trim_start(line);
  if (rest.empty()) return Blank{};
  if (rest.front() == '#' || rest.front() == '!') return Comment{std::string(line)};
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '\\') {
      ++i;  // the next character is ordinary; continuation bytes can never be a separator
      continue;
    }
    if (c == '=' || c == ':') {
      std::string_view key = text::trim_end(rest.substr(0, i));
      std::string_view value = text::trim_start(rest.substr(i + 1));
      return Property{unescape_property_text(key), unescape_property_text(value)};
    }
  }
  return Property{unescape_property_text(rest), std::string()};
}

template <class T>
std::optional<T> read_number(const ServerProperties& properties, std::string_view key) {
  for (const PropertyLine& line : properties.lines) {
    const auto* p = std::get_if<Property>(&line);
    if (!p || p->key != key) continue;
    std::string_view text = text::trim(p->value);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > std::numeric_limits<T>::max()) return std::nullopt;
    }
    return static_cast<T>(value);
  }
  return std::nullopt;
}

}  // namespace

std::string unescape_property_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) {
      out.push_back('\\');
      ++i;
      continue;
    }
    char next = text[i + 1];
    switch (next) {
      case 'f':
        out.push_back('\f');
        i += 2;
        break;
      case 'n':
        out.push_back('\n');
        i += 2;
        break;
      case 'r':
        out.push_back('\r');
        i += 2;
        break;
      case 't':
        out.push_back('\t');
        i += 2;
        break;
      case 'u': {
        // Up to four characters, whatever they are; kept as they stood when they are no code.
        std::size_t start = i + 2;
        std::size_t end = start;
        for (int taken = 0; taken < 4 && end < text.size(); ++taken) end += char_length(text, end);
        std::string_view taken = text.substr(start, end - start);
        if (auto code = parse_hex_escape(taken)) {
          append_utf8(out, *code);
        } else {
          out.append(text.substr(i, end - i));
        }
        i = end;
        break;
      }
      default: {
        std::size_t n = char_length(text, i + 1);
        out.append(text.substr(i + 1, n));
        i += 1 + n;
        break;
      }
    }
  }
  return out;
}

std::string escape_property_text(std::string_view text, bool is_key) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case ' ':
      case ':':
      case '=':
        if (is_key) out.push_back('\\');
        out.push_back(c);
        break;
      default:
        out.push_back(c);
        break;
    }
  }
  return out;
}

ServerProperties parse_properties(std::string_view text) {
  ServerProperties result;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = text.substr(start);  // no line feed: a carriage return here is ordinary text
      start = text.size();
    } else {
      line = text.substr(start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = lf + 1;
    }
    result.lines.push_back(parse_line(line));
  }
  return result;
}

std::string render_properties(const ServerProperties& properties) {
  std::string out;
  for (const PropertyLine& line : properties.lines) {
    if (const auto* p = std::get_if<Property>(&line)) {
      out += escape_property_text(p->key, true);
      out.push_back('=');
      out += escape_property_text(p->value, false);
    } else if (const auto* c = std::get_if<Comment>(&line)) {
      out += c->text;
    }
    out.push_back('\n');
  }
  return out;
}

void set_property(ServerProperties& properties, std::string_view key, std::string_view value) {
  for (PropertyLine& line : properties.lines) {
    if (auto* p = std::get_if<Property>(&line); p && p->key == key) {
      p->value = std::string(value);
      return;
    }
  }
  properties.lines.push_back(Property{std::string(key), std::string(value)});
}

std::optional<std::uint32_t> max_players(const ServerProperties& properties) {
  return read_number<std::uint32_t>(properties, "max-players");
}

std::optional<std::uint32_t> view_distance(const ServerProperties& properties) {
  return read_number<std::uint32_t>(properties, "view-distance");
}

std::optional<std::uint16_t> server_port(const ServerProperties& properties) {
  return read_number<std::uint16_t>(properties, "server-port");
}

}  // namespace varn::server
