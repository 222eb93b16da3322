// Showing a folder in the file manager. A file is never handed over (opening a file runs
// it): for a file its folder is shown instead.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"

namespace varn::desktop {

// Shows a folder the application chose itself (the server folder, the log folder).
// Errors: "That folder isn't there" (notFound) and "VARN couldn't open that folder"
// (internal, with the start failure as technical text). Not recorded here.
std::optional<VarnError> open_in_explorer(const std::filesystem::path& path, const std::string& program);

// Shows the folder of a path the front-end named, only when it lies inside one of
// `allowed` (the open server's folder and its backups folder, and a folder this run's folder
// dialog answered), links resolved.
std::optional<VarnError> reveal_in_allowed_folder(const std::filesystem::path& path,
                                                  std::span<const std::filesystem::path> allowed,
                                                  const std::string& program);

}  // namespace varn::desktop
