// Minecraft version texts read as numbers, and the newest-first order of version lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace varn::server {

// A version whose first number is 1 (1.20.4, 1.21).
struct ReleaseVersion {
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  bool operator==(const ReleaseVersion&) const = default;
};

// A version whose first number is 20 or more (25.1).
struct YearBasedVersion {
  std::uint32_t year = 0;
  std::uint32_t drop = 0;
  std::uint32_t patch = 0;
  bool operator==(const YearBasedVersion&) const = default;
};

using MinecraftVersion = std::variant<ReleaseVersion, YearBasedVersion>;

// Nothing when the text is a version of neither scheme. Suffixes after "-" or a space are ignored.
std::optional<MinecraftVersion> parse_minecraft_version(std::string_view text);

// A row of a version list offered for a new server.
struct VersionOption {
  std::string minecraft_version;
  bool stable = false;
  bool operator==(const VersionOption&) const = default;
};

// Whether `a` belongs before `b` in a newest-first list: year-based before classic, parsed
// before unparseable, larger numbers first, stable first, then the larger text first.
// A strict weak ordering, usable with std::sort.
bool compare_versions_newest_first(const VersionOption& a, const VersionOption& b);

}  // namespace varn::server
