// Free space on the drive that holds a path, as the caller may use it (quotas and the space
// kept back for the system's own use taken off).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace varn::platform {

// The bytes available to this process on the file system of `path`'s nearest existing
// ancestor (the path itself when it exists; links followed). Nothing when no ancestor can
// be examined or the system will not tell. A relative path is taken from the working folder.
std::optional<std::uint64_t> query_free_space(const std::filesystem::path& path);

// The same question as a replaceable function, for code that tests its boundaries.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

}  // namespace varn::platform
