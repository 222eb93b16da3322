// The largest size each whole-file read of a server folder accepts. A server folder may hold
// anything (a link to /dev/zero, a file that never stops growing); past its cap a file counts
// as unreadable, with the reason saying so.
#pragma once

#include <cstdint>

namespace varn::server {

inline constexpr std::uint64_t kMaxPropertiesFileBytes = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMaxEulaFileBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxVersionHistoryBytes = 1024 * 1024;

}  // namespace varn::server
