#include "varn/supervisor/eula.hpp"

#include <string>

namespace varn::supervisor {

varn::platform::IoStatus write_eula(const std::filesystem::path& folder, bool accepted) {
  std::string text;
  text += "#By changing the setting below to TRUE you are indicating your agreement to our EULA (";
  text += MINECRAFT_EULA_URL;
  text += ").\n";
  text += "#Set by VARN at the operator's explicit request.\n";
  text += accepted ? "eula=true\n" : "eula=false\n";

  const std::filesystem::path target = folder / "eula.txt";
  const std::filesystem::path temporary = folder / "eula.txt.tmp";
  if (auto error = varn::platform::write_file_synced(temporary, text)) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return error;
  }
  if (auto error = varn::platform::rename_replacing(temporary, target)) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return error;
  }
  // The rename itself is durable only once the folder is synced; failing that is not fatal.
  (void)varn::platform::sync_directory(folder);
  return std::nullopt;
}

}  // namespace varn::supervisor
