// Counts of bytes that stop at the largest value rather than wrap round.
#pragma once

#include <cstdint>

namespace varn::backup::detail {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace varn::backup::detail
