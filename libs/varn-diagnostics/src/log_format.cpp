#include <cstdio>

#include "varn/diagnostics/logging.hpp"

namespace varn::diagnostics {
namespace {

// Backslash, quote and every control character are escaped: a value never ends a line.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"':
        if (quoted) out += "\\\"";
        else out += '"';
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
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
    case log::Level::error: return "ERROR";
    case log::Level::warn: return " WARN";
    case log::Level::info: return " INFO";
    case log::Level::debug: return "DEBUG";
  }
  return " INFO";
}

}  // namespace

std::string format_log_line(const log::Event& event, std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto us = floor<microseconds>(at);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss hms{us - day};
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  std::string line = stamp;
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
