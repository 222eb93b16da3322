// Reading and writing server.properties on disk.
#include "varn/platform/regular_file.hpp"
#include "varn/platform/safe_write.hpp"
#include "varn/platform/unicode.hpp"
#include "varn/server/file_limits.hpp"
#include "varn/server/properties.hpp"

namespace varn::server {

platform::IoResult<ServerProperties> read_properties(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path, kMaxPropertiesFileBytes);
  if (!bytes) return bytes.error();
  if (!platform::is_valid_utf8(bytes.value()))
    return platform::IoError::custom(platform::IoErrorKind::invalid_data, "stream did not contain valid UTF-8");
  return parse_properties(bytes.value());
}

platform::IoStatus write_properties(const ServerProperties& properties, const std::filesystem::path& path) {
  // A link planted at the name is replaced, never written through: the folder may come from
  // anywhere, and what a link points at is not ours to change.
  auto written = platform::write_file_in_folder(path.parent_path(), path.filename().native(),
                                                render_properties(properties));
  if (!written) return std::move(written).error();
  return std::nullopt;
}

}  // namespace varn::server
