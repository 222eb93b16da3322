#include "varn/server/properties.hpp"

#include "varn/platform/unicode.hpp"
#include "varn/platform/utf8.hpp"

#include <charconv>
#include <limits>

namespace varn::server {

namespace {

// Length of the character starting at s[i]: a well-formed UTF-8 sequence, or one byte of anything
// else.
std::size_t char_length(std::string_view s, std::size_t i) {
  const platform::Utf8Sequence sequence = platform::utf8_sequence_at(s.substr(i));
  return sequence.well_formed ? sequence.length : 1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The characters after "\\u": an optional "+", then one or more hex digits, nothing else. A
// surrogate is no character of its own; `surrogate` asks for exactly four digits of one.
std::optional<char32_t> parse_hex_escape(std::string_view taken, bool surrogate = false) {
  if (!surrogate && !taken.empty() && taken.front() == '+') taken.remove_prefix(1);
  if (taken.empty() || (surrogate && taken.size() != 4)) return std::nullopt;
  char32_t value = 0;
  for (char c : taken) {
    int d = hex_value(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(d);
  }
  bool is_surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (is_surrogate != surrogate) return std::nullopt;
  return value;
}

// The white space of the file format: it separates key and value and is dropped at line starts.
bool is_format_space(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string_view skip_format_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_format_space(s[i])) ++i;
  return s.substr(i);
}

bool ends_in_odd_backslashes(std::string_view s) {
  std::size_t run = 0;
  while (run < s.size() && s[s.size() - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

// One line of the file: its text and the line end after it (LF, CR LF, a lone CR, or none at
// the end of the file).
struct NaturalLine {
  std::string_view text;
  std::string_view whole;  // text and line end
};

std::vector<NaturalLine> split_lines(std::string_view text) {
  std::vector<NaturalLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back({text.substr(start), text.substr(start)});
      break;
    }
    std::size_t next = end + 1;
    if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
    lines.push_back({text.substr(start, end - start), text.substr(start, next - start)});
    start = next;
  }
  return lines;
}

// Splits a joined entry into key and value: the first "=", ":" or white space not escaped by a
// backslash ends the key; white space and one "=" or ":" after it lead into the value.
Property split_entry(std::string_view entry, std::string source) {
  std::size_t key_end = 0;
  std::size_t value_start = entry.size();
  bool separator = false;
  bool escaped = false;
  for (; key_end < entry.size(); ++key_end) {
    char c = entry[key_end];
    if (!escaped && (c == '=' || c == ':')) {
      value_start = key_end + 1;
      separator = true;
      break;
    }
    if (!escaped && is_format_space(c)) {
      value_start = key_end + 1;
      break;
    }
    escaped = c == '\\' && !escaped;
  }
  for (; value_start < entry.size(); ++value_start) {
    char c = entry[value_start];
    if (is_format_space(c)) continue;
    if (!separator && (c == '=' || c == ':')) {
      separator = true;
      continue;
    }
    break;
  }
  return Property{unescape_property_text(entry.substr(0, key_end)), unescape_property_text(entry.substr(value_start)),
                  std::move(source)};
}

// The line end a source finishes with, when it has one.
std::string_view line_end_of(std::string_view source) {
  if (source.ends_with("\r\n")) return source.substr(source.size() - 2);
  if (source.ends_with('\n') || source.ends_with('\r')) return source.substr(source.size() - 1);
  return {};
}

// A property whose last line ends in an odd number of backslashes ended only because the file
// did: a line written after it would be joined to it.
bool joins_what_follows(const PropertyLine& line) {
  const auto* p = std::get_if<Property>(&line);
  if (!p || p->source.empty()) return false;
  std::string_view s = p->source;
  s.remove_suffix(line_end_of(s).size());
  return ends_in_odd_backslashes(s);
}

std::string render_fresh(const PropertyLine& line) {
  if (const auto* p = std::get_if<Property>(&line))
    return escape_property_text(p->key, true) + "=" + escape_property_text(p->value, false);
  if (const auto* c = std::get_if<Comment>(&line)) return c->text;
  return {};
}

template <class T>
std::optional<T> read_number(const ServerProperties& properties, std::string_view key) {
  const std::string* value = find_property(properties, key);
  if (!value) return std::nullopt;
  std::string_view text = platform::trim_white_space(*value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(number);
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
          platform::append_utf8(out, *code);
        } else if (auto high = taken.size() == 4 ? parse_hex_escape(taken, true) : std::nullopt;
                   high && *high < 0xDC00 && text.substr(end, 2) == "\\u" && end + 6 <= text.size()) {
          // Two escapes of one character beyond U+FFFF make that character, as the server reads them.
          auto low = parse_hex_escape(text.substr(end + 2, 4), true);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            platform::append_utf8(out, 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00));
            end += 6;
          } else {
            out.append(text.substr(i, end - i));
          }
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
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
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
      case '\f':
        out += "\\f";
        break;
      case '\\':
        out += "\\\\";
        break;
      case ' ':
        // A value's leading space would be read as part of the separator.
        if (is_key || i == 0) out.push_back('\\');
        out.push_back(c);
        break;
      case ':':
      case '=':
        if (is_key) out.push_back('\\');
        out.push_back(c);
        break;
      case '#':
      case '!':
        // At the start of a line these make a comment.
        if (is_key && i == 0) out.push_back('\\');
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
  const std::vector<NaturalLine> lines = split_lines(text);
  // Bytes of one entry spread over several lines are contiguous in the text.
  auto source_of = [&](std::size_t first, std::size_t last) {
    const char* begin = lines[first].whole.data();
    const char* end = lines[last].whole.data() + lines[last].whole.size();
    return std::string(begin, end);
  };
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view rest = skip_format_space(lines[i].text);
    if (rest.empty()) {
      result.lines.push_back(Blank{std::string(lines[i].whole)});
      ++i;
      continue;
    }
    if (rest.front() == '#' || rest.front() == '!') {
      result.lines.push_back(Comment{std::string(lines[i].text), std::string(lines[i].whole)});
      ++i;
      continue;
    }
    // Join continuation lines: an odd number of backslashes at the end escapes the line end.
    std::string entry;
    std::size_t first = i;
    bool no_entry = false;
    while (true) {
      if (!ends_in_odd_backslashes(rest)) {
        entry.append(rest);
        break;
      }
      entry.append(rest.substr(0, rest.size() - 1));
      if (i + 1 >= lines.size()) {
        // The file ends: the backslash escapes nothing. Java drops the line feed of a CR LF it
        // continued over before it finds the end, so a lone backslash there leaves no entry.
        no_entry = entry.empty() && lines[i].whole.ends_with("\r\n");
        break;
      }
      std::string_view next = skip_format_space(lines[i + 1].text);
      if (entry.empty()) {
        // Nothing was gathered, so the next line starts afresh (even as a comment).
        no_entry = true;
        break;
      }
      ++i;
      if (next.empty()) break;  // an empty line ends the entry
      rest = next;
    }
    if (no_entry) {
      result.lines.push_back(Blank{source_of(first, i)});
    } else {
      result.lines.push_back(split_entry(entry, source_of(first, i)));
    }
    ++i;
  }
  return result;
}

std::string render_properties(const ServerProperties& properties) {
  std::string out;
  const auto& lines = properties.lines;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const PropertyLine& line = lines[i];
    std::string_view source = std::visit([](const auto& l) -> std::string_view { return l.source; }, line);
    bool last = i + 1 == lines.size();
    if (source.empty() || (!last && joins_what_follows(line))) {
      out += render_fresh(line);
      out.push_back('\n');
      continue;
    }
    out += source;
    if (!last && line_end_of(source).empty()) out.push_back('\n');
  }
  return out;
}

const std::string* find_property(const ServerProperties& properties, std::string_view key) {
  for (auto it = properties.lines.rbegin(); it != properties.lines.rend(); ++it)
    if (const auto* p = std::get_if<Property>(&*it); p && p->key == key) return &p->value;
  return nullptr;
}

void set_property(ServerProperties& properties, std::string_view key, std::string_view value) {
  for (auto it = properties.lines.rbegin(); it != properties.lines.rend(); ++it) {
    auto* p = std::get_if<Property>(&*it);
    if (!p || p->key != key) continue;
    if (p->value == value) return;
    p->value = std::string(value);
    std::string end(line_end_of(p->source));
    p->source = render_fresh(*it) + (end.empty() ? std::string("\n") : end);
    return;
  }
  properties.lines.push_back(Property{std::string(key), std::string(value), std::string()});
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
