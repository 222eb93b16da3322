#include <cstdio>

#include "varn/diagnostics/logging.hpp"
#include "varn/platform/clock.hpp"
#include "varn/platform/utf8.hpp"

namespace varn::diagnostics {
namespace {

// Backslash, quote and every control character are escaped: a value never ends a line, in
// any reader. That covers the C1 controls (U+0085 is a line end to some tools, U+009B starts a
// terminal escape), the line and paragraph separators, and bytes that are not UTF-8 at all.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const platform::Utf8Sequence sequence = platform::utf8_sequence_at(text.substr(i));
    const std::size_t n = sequence.length;
    if (!sequence.well_formed) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (n > 1) {
      const char32_t cp = platform::utf8_code_point(text.substr(i, n));
      if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
        out += buf;
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        if (quoted) out += "\\\"";
        else out += '"';
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v)
    if (c <= 0x20 || c == '"' || c == '=' || c == 0x7F) return true;
  return false;
}

std::string_view padded_level(log::Level level) {
  switch (level) {
    case log::Level::error:
      return "ERROR";
    case log::Level::warn:
      return " WARN";
    case log::Level::info:
      return " INFO";
    case log::Level::debug:
      return "DEBUG";
  }
  return " INFO";
}

}  // namespace

std::string format_log_line(const log::Event& event, std::chrono::system_clock::time_point at) {
  std::string line = platform::utc_time_stamp(at, platform::TimeStampPrecision::microseconds);
  line += ' ';
  line += padded_level(event.level);
  line += ' ';
  append_escaped(line, event.target, false);
  line += ": ";
  append_escaped(line, event.message, false);
  for (const auto& f : event.fields) {
    line += ' ';
    append_escaped(line, f.name, false);
    line += '=';
    bool quoted = needs_quotes(f.value);
    if (quoted) line += '"';
    append_escaped(line, f.value, quoted);
    if (quoted) line += '"';
  }
  line += '\n';
  return line;
}

}  // namespace varn::diagnostics
