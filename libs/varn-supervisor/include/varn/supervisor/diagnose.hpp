// Start-up failure diagnosis: recognising why a server failed to start, and every text
// shown for a diagnosis.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "varn/supervisor/records.hpp"

namespace varn::supervisor {

std::optional<StartupFailure> diagnose_line(std::string_view text);

std::string describe_startup_failure(const StartupFailure& failure);
std::string_view diagnosis_title(StartupFailureKind kind);
std::string_view suggested_fix(StartupFailureKind kind);

}  // namespace varn::supervisor
