// Managed Java runtimes: Temurin runtimes that VARN installs into its own "runtimes" folder
// and that belong to no installer of the operating system.
//
// Layout inside the runtimes folder:
//   temurin-{version}/            an installed runtime; the folder is its Java home
//   .{package name}.part          the package while it is fetched, verified and unpacked
//   .installing-{version}/        the staging folder the package is unpacked into
//   .temurin-{version}.lock       held while one install of that release runs
// The last three are removed before install_runtime returns.
//
// Everything blocks on the network, the file system and a short-lived Java child process;
// callers run it on the blocking pool.
#pragma once

#include "varn/java/install.hpp"
#include "varn/runtime/adoptium.hpp"
#include "varn/runtime/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace varn::runtime {

// The data folder joined with "runtimes"; nothing when there is no data folder. Not created.
std::optional<std::filesystem::path> runtimes_dir();

// Installs the newest Temurin runtime of `major` (the caller checks its range) and returns it,
// or the runtime of that release already present. A new runtime counts as installed only once
// its own java has answered with the requested major on a 64-bit architecture. A second
// install of the same release waits for the first and then finds its runtime.
RuntimeResult<java::JavaInstallation> install_runtime(std::uint32_t major, const std::filesystem::path& runtimes,
                                                      const ProgressCallback& progress);
RuntimeResult<java::JavaInstallation> install_runtime(std::uint32_t major, const std::filesystem::path& runtimes,
                                                      const ProgressCallback& progress, const JavaService& service);

// Every real subfolder that probes as a Java home, in the order the folder lists them; an
// unreadable or missing folder gives an empty list.
std::vector<java::JavaInstallation> list_managed_runtimes(const std::filesystem::path& runtimes);

// Walks the entries of a folder, yielding its real subfolders (not links) and skipping
// entries that cannot be read and everything else.
class SubfolderWalk {
 public:
  explicit SubfolderWalk(const std::filesystem::path& folder, std::error_code& error);
  // The next real subfolder, or nothing at the end.
  std::optional<std::filesystem::path> next_subfolder();
  // The next real subfolder that holds a runtime, or nothing at the end.
  std::optional<java::JavaInstallation> next_managed_runtime();

 private:
  std::filesystem::directory_iterator it_;
};

}  // namespace varn::runtime
