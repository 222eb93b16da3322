// What the back end reaches outside the program and tests stand in for: the services new
// servers are downloaded from, and the machine's memory. The app uses the real ones; the
// test-only programs fill these from their environment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "varn/provision/sources.hpp"

namespace varn::desktop {

struct Outside {
  provision::Services server_downloads = provision::default_services();
  // Total physical memory in bytes, none when it cannot be told; empty: ask the system.
  std::function<std::optional<std::uint64_t>()> machine_memory;
};

// The machine's total physical memory in MiB; 0 when it cannot be told.
std::uint64_t machine_memory_mb(const Outside& outside);

}  // namespace varn::desktop
