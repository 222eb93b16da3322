// Version numbers as semantic versions: MAJOR.MINOR.PATCH, an optional pre-release after "-" and
// optional build data after "+". Ordering follows the semantic-versioning precedence rules, so
// 0.1.0-alpha < 0.1.0-alpha.1 < 0.1.0-beta < 0.1.0 and build data does not count.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers, empty for a release
  std::string build;                    // ignored in comparisons

  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// Nothing for a text that is not a semantic version (leading zeros, empty identifiers, a "v").
std::optional<Version> parse_version(std::string_view text);

}  // namespace varn::update
