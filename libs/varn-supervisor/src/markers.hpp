// Tables of literal markers in console lines: the first row whose text the line contains
// decides, so a table's order is its priority.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace varn::supervisor {

template <class Kind>
struct Marker {
  Kind kind;
  std::string_view text;
};

template <class Kind, std::size_t N>
constexpr std::optional<Kind> first_marker(const std::array<Marker<Kind>, N>& markers, std::string_view line) {
  for (const Marker<Kind>& marker : markers) {
    if (line.find(marker.text) != std::string_view::npos) return marker.kind;
  }
  return std::nullopt;
}

}  // namespace varn::supervisor
