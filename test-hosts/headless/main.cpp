// varn-headless: the whole back end without a window, driven by JSON lines on standard
// input (see harness.hpp). At the end of input it lets the calls in flight answer and
// then ends the process as the app does: background tasks are abandoned, and a running
// server's process group dies with us.
//
// Test-only setting: VARN_TEST_FILE_MANAGER names the program that is handed folders to
// show, in place of the desktop's file manager; VARN_TEST_BACKGROUND_TASKS=1 starts the
// background loops as the app's set-up does. The VARN_TEST_* stand-ins for the download
// services and the machine's memory are read by test_outside.hpp.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "background/tasks.hpp"
#include "harness.hpp"
#include "test_outside.hpp"
#include "varn/diagnostics/logging.hpp"
#include "varn/settings/store.hpp"

using namespace varn::desktop;

int main() {
  std::ios::sync_with_stdio(false);
  auto log_dir = varn::diagnostics::init_logging();
  auto& runtime = varn::async::shared_runtime();

  auto state = std::make_unique<AppState>(log_dir, varn::settings::load_settings(),
                                          headless::test_state_options());
  AppState* state_ptr = state.get();
  auto harness = std::make_shared<headless::Harness>(std::move(state), build_command_table(), runtime,
                                                     [](const std::string& line) {
                                                       std::fwrite(line.data(), 1, line.size(), stdout);
                                                       std::fputc('\n', stdout);
                                                       std::fflush(stdout);
                                                     });
  state_ptr->set_notice_emitter(harness.get());
  if (headless::background_tasks_requested()) start_background_tasks(harness, runtime);

  // Input is read on its own thread so that an exit request (close_after_stopping) ends
  // the process even while standard input stays open.
  std::thread reader([harness] {
    std::string line;
    for (;;) {
      const headless::LineRead read = headless::read_request_line(std::cin, line);
      if (read == headless::LineRead::end) break;
      if (read == headless::LineRead::too_long) {
        harness->refuse_long_line(line);
      } else {
        harness->handle_line(line);
      }
    }
    harness->wait_idle();
    harness->request_exit(0);
  });
  reader.detach();
  harness->wait_for_exit();
  harness->wait_settled_for(std::chrono::seconds(2));
  std::fflush(stdout);
  std::_Exit(harness->exit_code().value_or(0));
}
