// Reading and writing server.properties on disk.
#include <random>

#include "varn/platform/unicode.hpp"
#include "varn/server/properties.hpp"

namespace varn::server {

platform::IoResult<ServerProperties> read_properties(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return bytes.error();
  if (!platform::is_valid_utf8(bytes.value()))
    return platform::IoError::custom(platform::IoErrorKind::invalid_data,
                                     "stream did not contain valid UTF-8");
  return parse_properties(bytes.value());
}

platform::IoStatus write_properties(const ServerProperties& properties,
                                    const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Write through a link to the file it names, so the link stays a link.
  fs::path target = path;
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) target = resolved;
  }
  fs::file_status before = fs::status(target, ec);
  bool existed = !ec && fs::exists(before);

  std::random_device random;
  fs::path temp = target;
  temp += "." + std::to_string(random() % 1000000) + ".tmp";
  if (auto error = platform::write_file_synced(temp, render_properties(properties))) {
    fs::remove(temp, ec);
    return error;
  }
  if (existed) {
    fs::permissions(temp, before.permissions(), fs::perm_options::replace, ec);
    if (ec) {
      auto error = platform::IoError::from_error_code(ec);
      fs::remove(temp, ec);
      return error;
    }
  }
  if (auto error = platform::rename_replacing(temp, target)) {
    fs::remove(temp, ec);
    return error;
  }
  fs::path folder = target.parent_path();
  // The rename is done; a folder that will not sync only weakens durability, not the content.
  (void)platform::sync_directory(folder.empty() ? fs::path(".") : folder);
  return std::nullopt;
}

}  // namespace varn::server
