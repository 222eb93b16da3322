#include "core/outside.hpp"

#include "varn/platform/proc_info.hpp"

namespace varn::desktop {

std::uint64_t machine_memory_mb(const Outside& outside) {
  std::optional<std::uint64_t> bytes;
  if (outside.machine_memory) {
    bytes = outside.machine_memory();
  } else if (auto memory = platform::system_memory()) {
    bytes = memory->total_bytes;
  }
  // Shifting by 20 divides by 1,048,576, rounding down: 8,589,934,592 bytes give 8192.
  return bytes ? *bytes >> 20 : 0;
}

std::shared_ptr<const platform::RegistryReader> registry_of(const Outside& outside) {
  if (outside.registry) return outside.registry;
  return platform::system_registry();
}

}  // namespace varn::desktop
