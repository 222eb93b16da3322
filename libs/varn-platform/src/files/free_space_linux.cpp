/*
 * Reports the bytes available to unprivileged users where a path lies, climbing to the nearest
 * ancestor that stat can reach when the path itself does not exist yet.
 */
#include "varn/platform/free_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace varn::platform {

std::optional<std::uint64_t> query_free_space(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path at = path.is_absolute() ? path : std::filesystem::absolute(path, error);
  if (error) return std::nullopt;
  at = at.lexically_normal();
  for (;;) {
    struct stat info;
    if (::stat(at.c_str(), &info) == 0) break;
    std::filesystem::path parent = at.parent_path();
    // The root is its own parent, which ends the climb.
    if (parent.empty() || parent == at) return std::nullopt;
    at = parent;
  }
  struct statvfs fs;
  if (::statvfs(at.c_str(), &fs) != 0) return std::nullopt;
  std::uint64_t blocks = fs.f_bavail, size = fs.f_frsize;
  // Caps the product instead of letting it wrap.
  if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
  return blocks * size;
}

}  // namespace varn::platform
