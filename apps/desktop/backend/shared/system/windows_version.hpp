// One line describing the running operating system, from the registry's
// SOFTWARE\Microsoft\Windows NT\CurrentVersion (on Linux the platform answers that key
// from /etc/os-release and the kernel release).
#pragma once

#include <string>

#include "varn/platform/registry.hpp"

namespace varn::desktop::shared {

std::string describe_windows_version(const platform::RegistryReader& registry);
// The same, from the machine's own registry. Never fails.
std::string describe_windows_version();

}  // namespace varn::desktop::shared
