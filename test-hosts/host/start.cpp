/*
 * Brings the back end up behind one harness and takes the process down again. The state and the
 * command table are complete before the harness takes them over; only then are the notice emitter,
 * the background loops and the signal handling tied to it. Ending waits, drains the output and
 * leaves without unwinding.
 */
#include "start.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "background/start.hpp"
#include "cmd/window/close_guard.hpp"
#include "test_outside.hpp"
#include "varn/diagnostics/logging.hpp"
#include "varn/platform/heap.hpp"
#include "varn/platform/open_file_limit.hpp"
#include "varn/settings/store.hpp"

namespace varn::desktop::headless {

std::shared_ptr<Harness> start_test_host(BatchWriter write) {
  varn::platform::tune_heap();  // as the application sets them
  varn::platform::raise_open_file_limit();
  std::ios::sync_with_stdio(false);
  auto log_dir = varn::diagnostics::init_logging();
  auto& runtime = varn::async::shared_runtime();

  auto state = std::make_unique<AppState>(log_dir, varn::settings::load_settings(), test_state_options());
  // The harness takes ownership below, so this pointer is the way back to the state.
  AppState* state_ptr = state.get();
  std::optional<CommandTable> table;
  try {
    table.emplace(build_command_table());
  } catch (const std::exception& error) {
    // As the app does: a command table that cannot be built is a failed start.
    std::fprintf(stderr, "failed to start VARN: %s\n", error.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
  auto harness = std::make_shared<Harness>(std::move(state), std::move(*table), runtime,
                                           std::make_unique<QueuedOutput>(std::move(write)));
  state_ptr->set_notice_emitter(harness.get());
  if (background_tasks_requested()) background::start_background_tasks(harness, runtime);
  cmd::close_on_termination_signals(harness, runtime);
  return harness;
}

void end_test_host(Harness& harness) {
  harness.wait_for_exit();
  harness.wait_settled_for(std::chrono::seconds(2));
  // _Exit runs no destructors, so the queue's draining on destruction can't be relied on; waiting
  // lines go out here.
  harness.flush_output();
  std::fflush(stdout);
  std::_Exit(harness.exit_code().value_or(0));
}

}  // namespace varn::desktop::headless
