// eula.txt: whether the operator accepted the Minecraft EULA. The supervisor's writer
// (write_eula) lives with the supervisor; this is the reader both sides use.
#pragma once

#include <filesystem>
#include <string_view>

#include "varn/platform/file_io.hpp"

namespace varn::server {

enum class EulaStatus { Accepted, Declined, Absent };

// "Accepted", "Declined", "Absent".
std::string_view fmt_eula_status(EulaStatus status);

// Reads eula.txt in the folder. A missing file (or folder) is Absent; text that is not UTF-8
// and every other failure is the error. The first "eula" line decides: "true" in any case is
// Accepted, anything else Declined.
platform::IoResult<EulaStatus> read_eula(const std::filesystem::path& server_folder);

// The decision over text already read (the same rules, no file access).
EulaStatus parse_eula(std::string_view text);

}  // namespace varn::server
