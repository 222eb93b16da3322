/*
 * Turns version text into either a classic or a year-based version and orders version options from
 * newest to oldest. parse_minecraft_version splits the text at its dots, and the first number
 * decides the type. compare_versions_newest_first parses both options again on each call and
 * compares their ranks, so text that does not parse sorts last instead of failing.
 */
#include "varn/server/version.hpp"

#include "varn/platform/unicode.hpp"

#include <limits>
#include <tuple>
#include <vector>

namespace varn::server {

namespace {

std::optional<std::uint32_t> parse_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps value far below the 64-bit limit, however long the piece is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// 2 year-based, 1 classic, 0 unparseable; then the numbers, larger meaning newer.
std::tuple<int, std::uint32_t, std::uint32_t, std::uint32_t> rank(const std::optional<MinecraftVersion>& v) {
  if (!v) return {0, 0, 0, 0};
  if (const auto* y = std::get_if<YearBasedVersion>(&*v)) return {2, y->year, y->drop, y->patch};
  const auto& r = std::get<ReleaseVersion>(*v);
  return {1, r.minor, r.patch, 0};
}

}  // namespace

std::optional<MinecraftVersion> parse_minecraft_version(std::string_view text) {
  text = platform::trim_white_space(text);
  // Drops a suffix, so "1.20.4-rc1" is read as 1.20.4.
  std::size_t cut = text.find_first_of("- ");
  if (cut != std::string_view::npos) text = text.substr(0, cut);

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (pieces.size() < 3) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  // Missing pieces stay 0, so "1.21" equals "1.21.0"; pieces after the third are ignored.
  std::uint32_t numbers[3] = {0, 0, 0};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto n = parse_piece(pieces[i]);
    if (!n) return std::nullopt;
    numbers[i] = *n;
  }
  if (numbers[0] == 1) return ReleaseVersion{numbers[1], numbers[2]};
  if (numbers[0] >= 20) return YearBasedVersion{numbers[0], numbers[1], numbers[2]};
  return std::nullopt;
}

bool compare_versions_newest_first(const VersionOption& a, const VersionOption& b) {
  auto ra = rank(parse_minecraft_version(a.minecraft_version));
  auto rb = rank(parse_minecraft_version(b.minecraft_version));
  if (ra != rb) return ra > rb;
  if (a.stable != b.stable) return a.stable;
  // Plain text order, used only to settle ties: of "1.21" and "1.21.0", equally stable, the longer
  // comes first.
  return a.minecraft_version > b.minecraft_version;
}

}  // namespace varn::server
