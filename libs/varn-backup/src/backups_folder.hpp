// Opening the backups folder itself, which must not be a link: deleting or unpacking through
// it would reach a folder elsewhere.
#pragma once

#include "varn/platform/folder.hpp"
#include "varn/platform/folder_listing.hpp"

#include <filesystem>

namespace varn::backup::detail {

inline Result<platform::Folder, platform::IoError> open_no_link_folder(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  std::filesystem::path parent = normal.parent_path();
  auto opened = platform::Folder::open(parent.empty() ? std::filesystem::path(".") : parent);
  if (!opened) return opened.error();
  return platform::open_subfolder(opened.value(), normal.filename());
}

}  // namespace varn::backup::detail
