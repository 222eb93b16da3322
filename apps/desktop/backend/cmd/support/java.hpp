// Managed Java runtimes from the settings screen: installing one for a Java major, with its
// progress as "java:progress" events, and listing those installed.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"
#include "varn/java/install.hpp"
#include "varn/runtime/error.hpp"

namespace varn::desktop::cmd {

inline constexpr std::uint32_t kLowestJavaMajor = 8;
inline constexpr std::uint32_t kHighestJavaMajor = 30;

// {"version", "home", "javaExe", "vendor"}: the front-end's form of a managed runtime.
json::Value installed_runtime_to_json(const java::JavaInstallation& installation);

async::Task<void> install_java(Call& call);
async::Task<void> managed_runtimes(Call& call);

}  // namespace varn::desktop::cmd
