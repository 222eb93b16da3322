// Boot progress and readiness, inferred from the server's console lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "varn/supervisor/records.hpp"

namespace varn::supervisor {

// The boot phase (1 to 5) a line announces, or none. The lowest phase wins when a line
// names several.
std::optional<BootPhase> detect_boot_phase(std::string_view text);

// The server's own spawn-area percentage (values above 100 reported as 100), or none.
std::optional<std::uint8_t> parse_spawn_area_percent(std::string_view text);

// The start time in seconds from the server's "Done (12.345s)!" line, or none.
std::optional<double> parse_done_seconds(std::string_view text);

}  // namespace varn::supervisor
