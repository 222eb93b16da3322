/*
 * Starts the file manager on a folder and returns failures as error values; the restricted entry
 * checks the path against the allowed roots, then hands over to the plain one.
 */
#include "core/opener.hpp"

#include <system_error>

#include "core/wording.hpp"
#include "varn/platform/detached_program.hpp"
#include "varn/platform/paths.hpp"
#include "varn/settings/locations.hpp"

namespace varn::desktop {
namespace fs = std::filesystem;

std::optional<VarnError> open_in_explorer(const fs::path& path, const std::string& program) {
  std::error_code ec;
  auto st = fs::status(path, ec);  // links followed
  if (ec || !fs::exists(st)) return folder_not_there_error(path);
  fs::path target = path;
  if (!fs::is_directory(st)) {
    target = path.parent_path();
    // A bare name such as "notes.txt" has an empty parent, which stands for the current folder.
    if (target.empty()) target = ".";
  }
  if (auto failure = platform::start_detached_program(program, {target.string()})) {
    return file_manager_failed_error(path, *failure);
  }
  return std::nullopt;
}

std::optional<VarnError> reveal_in_allowed_folder(const fs::path& path, std::span<const fs::path> allowed,
                                                  const std::string& program) {
  // Resolved before the check, as a link inside an allowed folder may point outside it.
  auto resolved = platform::canonical_path(path);
  if (!resolved) return folder_not_there_error(path);
  for (const auto& root : allowed) {
    // Passes on the resolved path, the one that was checked.
    if (settings::is_same_or_inside(root, *resolved)) return open_in_explorer(*resolved, program);
  }
  return outside_allowed_folders_error(path);
}

}  // namespace varn::desktop
