// varn-headless: the whole back end without a window, driven by JSON lines on standard
// input (see harness.hpp), read on only while fewer than kMaxCallsInFlight calls are
// unanswered. At the end of input it closes as the app does: a restore or an update under
// way ends first, the other calls in flight get the usual grace to answer, background tasks
// are abandoned, and a running server's process group dies with us.
//
// Test-only setting: VARN_TEST_FILE_MANAGER names the program that is handed folders to
// show, in place of the desktop's file manager; VARN_TEST_BACKGROUND_TASKS=1 starts the
// background loops as the app's set-up does. The VARN_TEST_* stand-ins for the download
// services and the machine's memory are read by test_outside.hpp.
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <thread>

#include "cmd/window/close_guard.hpp"
#include "start.hpp"
#include "varn/async/runtime.hpp"

using namespace varn::desktop;

namespace {
constexpr std::size_t kKeptBuffer = 1 << 20;
}  // namespace

int main() {
  // Each batch goes out in one write.
  auto harness = headless::start_test_host([out = std::string()](std::span<const std::string> lines) mutable {
    out.clear();
    for (const auto& line : lines) {
      out += line;
      out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    // A listing's answer can be tens of megabytes: the buffer does not keep that much.
    if (out.capacity() > kKeptBuffer) std::string().swap(out);
  });

  auto& runtime = varn::async::shared_runtime();
  // Input is read on its own thread so that an exit request (close_after_stopping) ends
  // the process even while standard input stays open.
  std::thread reader([harness, &runtime] {
    headless::RequestLine line;
    for (;;) {
      harness->wait_for_room();
      const headless::LineRead read = headless::read_request_line(std::cin, line);
      if (read == headless::LineRead::end) break;
      if (read == headless::LineRead::too_long) {
        harness->refuse_long_line(line.start);
      } else if (read == headless::LineRead::line) {
        harness->handle_request(std::move(line));
      }
    }
    // The end of input is a close: a restore or an update under way ends first.
    varn::async::spawn_callable(runtime, [harness] { return cmd::close_gracefully(harness, false); });
  });
  reader.detach();
  headless::end_test_host(*harness);
}
