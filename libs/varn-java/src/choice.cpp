/*
 * Picks a runtime in two passes: first among those within the minimum and maximum, then among
 * those that only meet the minimum, marked as too new. Both passes gather pointers into the
 * caller's list and let pick_preferred rank them, so that list must outlive the result. If both
 * find nothing, the answer describes what is installed.
 */
#include "varn/java/choice.hpp"

#include <algorithm>

namespace varn::java {

const JavaInstallation* pick_preferred(std::vector<const JavaInstallation*> candidates, std::uint32_t preferred) {
  if (candidates.empty()) return nullptr;
  if (candidates.size() == 1) return candidates.front();
  // With 17 preferred, majors 21, 17 and 11 give 17; without the 17 they give 11.
  std::stable_sort(candidates.begin(), candidates.end(), [preferred](const auto* a, const auto* b) {
    const bool a_exact = a->version.major == preferred;
    const bool b_exact = b->version.major == preferred;
    if (a_exact != b_exact) return a_exact;
    if (a->version.major != b->version.major) return a->version.major < b->version.major;
    if (is_64_bit(*a) != is_64_bit(*b)) return is_64_bit(*a);
    if (a->is_jdk != b->is_jdk) return a->is_jdk;
    return false;
  });
  return candidates.front();
}

const JavaInstallation* select_at_least(std::span<const JavaInstallation> installations, std::uint32_t minimum) {
  std::vector<const JavaInstallation*> candidates;
  for (const auto& installation : installations) {
    if (installation.version.major >= minimum) candidates.push_back(&installation);
  }
  // Everything below the minimum is gone, so the lowest major left is the nearest one above it.
  return pick_preferred(std::move(candidates), minimum);
}

RuntimeChoice select_runtime(std::span<const JavaInstallation> installations, std::uint32_t minimum,
                             std::optional<std::uint32_t> maximum) {
  std::vector<const JavaInstallation*> candidates;
  for (const auto& installation : installations) {
    const auto major = installation.version.major;
    if (major >= minimum && (!maximum || major <= *maximum)) candidates.push_back(&installation);
  }
  if (const auto* runtime = pick_preferred(std::move(candidates), minimum)) {
    return ChosenRuntime{runtime, false};
  }
  if (const auto* runtime = select_at_least(installations, minimum)) {
    // The first pass found nothing, so a match here must lie above the maximum.
    return ChosenRuntime{runtime, true};
  }
  std::uint32_t newest = 0;
  for (const auto& installation : installations) newest = std::max(newest, installation.version.major);
  return MissingRuntime{!installations.empty(), minimum, newest};
}

}  // namespace varn::java
