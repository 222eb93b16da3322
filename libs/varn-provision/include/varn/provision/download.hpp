// Streams a server jar to "<name>.part" while hashing it, and keeps it under
// its name only when the digest matches the published one.
#pragma once

#include "varn/http/download.hpp"
#include "varn/provision/sources.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace varn::provision {

// (bytes written so far, total when known); called after every chunk on the downloading thread.
using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

inline constexpr std::size_t kChunkBytes = http::kDownloadChunkBytes;

// The full path of the verified jar in `folder`. Throws ProvisionError.
std::filesystem::path download_verified(const Services& services, const ServerDownload& download,
                                        const std::filesystem::path& folder, const Progress& progress);

// A single plain file name: not empty, not "." or "..", without "\", "/" or ":".
bool is_plain_file_name(std::string_view name);

}  // namespace varn::provision
