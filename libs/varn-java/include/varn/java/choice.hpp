// Which installed runtime a server should run on, given the Java majors it needs.
// Pure computation over the list given: the result refers into that list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "varn/java/install.hpp"

namespace varn::java {

struct ChosenRuntime {
  const JavaInstallation* runtime = nullptr;  // an entry of the list passed in
  bool too_new = false;                       // above the requirement's maximum
};

struct MissingRuntime {
  bool any_installed = false;
  std::uint32_t required = 0;      // the requirement's minimum
  std::uint32_t newest_major = 0;  // highest major in the list, 0 when empty
};

using RuntimeChoice = std::variant<ChosenRuntime, MissingRuntime>;

RuntimeChoice select_runtime(std::span<const JavaInstallation> installations, std::uint32_t minimum,
                             std::optional<std::uint32_t> maximum);

// For any requirement record with `minimum` and optional `maximum` (the server folder's).
template <class Requirement>
RuntimeChoice select_runtime(std::span<const JavaInstallation> installations, const Requirement& requirement) {
  return select_runtime(installations, requirement.minimum, requirement.maximum);
}

const JavaInstallation* select_at_least(std::span<const JavaInstallation> installations, std::uint32_t minimum);

// The candidate with major `preferred`, else the lowest major; then 64-bit, then development
// kits; full ties keep their order.
const JavaInstallation* pick_preferred(std::vector<const JavaInstallation*> candidates, std::uint32_t preferred);

}  // namespace varn::java
