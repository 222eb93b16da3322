#include "varn/diagnostics/log_filter.hpp"

#include "varn/platform/utf8.hpp"

#include <algorithm>
#include <cctype>

namespace varn::diagnostics {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<int> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  std::size_t start = 0;
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view piece = trim(directives.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(piece);
      if (!level) return std::nullopt;
      filter.directives_.push_back({"", *level});
    } else {
      auto target = trim(piece.substr(0, eq));
      auto level = parse_level(trim(piece.substr(eq + 1)));
      if (!valid_target(target) || !level) return std::nullopt;
      filter.directives_.push_back({std::string(target), *level});
    }
  }
  return filter;
}

LogFilter LogFilter::from_environment(const std::optional<std::string>& value) {
  if (value && platform::is_valid_utf8(*value))
    if (auto f = parse(*value)) return std::move(*f);
  return *parse(kDefaultLogDirectives);
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
  // No directive at all: errors only.
  int max = 1;
  std::size_t best = 0;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      if (best == 0) {
        max = d.max_level;
      }
      continue;
    }
    if (target.substr(0, d.target.size()) == d.target && d.target.size() >= best) {
      best = d.target.size();
      max = d.max_level;
    }
  }
  return static_cast<int>(level) <= max;
}

}  // namespace varn::diagnostics
