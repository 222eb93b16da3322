// Handling one console line: numbering and time-stamping it, applying the start-up
// recognisers until the server is ready, following players, keeping it in the console
// history and announcing everything it caused.
#pragma once

#include <chrono>
#include <optional>

#include "varn/supervisor/core.hpp"
#include "varn/supervisor/output.hpp"
#include "varn/supervisor/records.hpp"

namespace varn::supervisor {

// What one run keeps for its line handling: reset when the run starts, changed only by
// handle_console_line on the run's own task.
struct LineHandlerState {
  bool ready = false;
  std::optional<StartupFailure> diagnosis;
  BootPhase phase = BootPhase::launching;
};

void handle_console_line(SupervisorCore& supervisor, RawLine line, std::chrono::steady_clock::time_point run_started,
                         LineHandlerState& run);

// Milliseconds since the Unix epoch, 0 when the clock reads earlier.
std::uint64_t wall_clock_ms();

}  // namespace varn::supervisor
