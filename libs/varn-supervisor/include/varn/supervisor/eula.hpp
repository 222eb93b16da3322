// Writing the server folder's eula.txt (the reader lives with the other server-folder files).
#pragma once

#include <filesystem>
#include <string_view>

#include "varn/platform/file_io.hpp"

namespace varn::supervisor {

// Where the comment line of eula.txt points the operator.
inline constexpr std::string_view MINECRAFT_EULA_URL = "https://aka.ms/MinecraftEULA";

// Replaces eula.txt with the three lines that record the operator's answer. The text goes to
// a temporary sibling that is synced and then renamed over eula.txt, so a crash leaves the
// old file or the new one, never half of one.
varn::platform::IoStatus write_eula(const std::filesystem::path& folder, bool accepted);

}  // namespace varn::supervisor
