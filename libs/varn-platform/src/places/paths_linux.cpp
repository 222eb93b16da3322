/*
 * Resolves paths, locates the running program and turns paths into text. Failed lookups give an
 * empty optional instead of throwing.
 */
#include "varn/platform/paths.hpp"

#include "varn/platform/unicode.hpp"

#include <system_error>

namespace varn::platform {

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  // canonical follows links and fails unless the whole path exists.
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::optional<std::filesystem::path> executable_dir() {
  auto exe = executable_path();
  // The root is its own parent, so it does not count as having a folder.
  if (!exe || !exe->has_parent_path() || exe->parent_path() == *exe) return std::nullopt;
  return exe->parent_path();
}

std::string path_display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::optional<std::string> path_utf8(const std::filesystem::path& path) {
  // Refuses what path_display would alter, so the text still names the same file.
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

}  // namespace varn::platform
