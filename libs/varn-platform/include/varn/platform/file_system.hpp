// Which mounted file system a folder is on, and forcing all of a file system's pending writes to
// disk at once: many files written and then made durable with one call instead of one each.
#pragma once

#include "varn/platform/folder.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

#include <cstdint>

namespace varn::platform {

// Two folders with the same identity can rename entries between them; different ones cannot
// (a rename across mounts fails with "Invalid cross-device link", even for two mounts of one
// file system).
struct MountIdentity {
  std::uint64_t device = 0;
  std::uint64_t mount = 0;  // 0 where the system does not tell mounts apart
  bool operator==(const MountIdentity&) const = default;
};

Result<MountIdentity, IoError> mount_of(const Folder& folder);

// Forces every write pending on the file system that holds `folder` to disk, the entries of its
// folders included.
Result<void, IoError> sync_file_system(const Folder& folder);

}  // namespace varn::platform
