#include "varn/supervisor/eula.hpp"

#include <string>

#include "varn/platform/safe_write.hpp"

namespace varn::supervisor {

varn::platform::IoStatus write_eula(const std::filesystem::path& folder, bool accepted) {
  std::string text;
  text += "#By changing the setting below to TRUE you are indicating your agreement to our EULA (";
  text += MINECRAFT_EULA_URL;
  text += ").\n";
  text += "#Set by VARN at the operator's explicit request.\n";
  text += accepted ? "eula=true\n" : "eula=false\n";

  // A fresh temporary name and a rename inside the folder: a planted eula.txt.tmp or eula.txt
  // link is never written through.
  auto written = varn::platform::write_file_in_folder(folder, "eula.txt", text);
  if (!written) return std::move(written).error();
  return std::nullopt;
}

}  // namespace varn::supervisor
