// varn-bridge (test build only): the whole back end plus the embedded page on 127.0.0.1, for
// browser tests. The page is served with the app scheme's rules (the security policy on HTML,
// the page for unknown paths); commands and events travel over a WebSocket at /ws that needs
// the random token printed at start:
//
//   stdout: VARN_BRIDGE_URL=http://127.0.0.1:{port}/#bridge={token}
//   ws in:  {"id":N,"cmd":"name","args":{…}}            (as varn-headless reads them)
//   ws out: {"id":N,"ok":…,"value"|"error":…}  {"event":"name","payload":…}
//
// Standard input is the test runner's own channel, standing in for the window: one JSON
// object per line, {"emit":"name","payload":…} raises an event as the back end would. At end
// of input, or when a command asks the application to exit, the process ends with that code.
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "harness.hpp"
#include "server.hpp"
#include "varn/diagnostics/logging.hpp"
#include "varn/json/text.hpp"
#include "varn/log/log.hpp"
#include "varn/settings/store.hpp"
#include "varn/shell/context.hpp"
#include "varn/shell/embedded_page.hpp"

using namespace varn::desktop;

namespace {

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fprintf(stderr, "varn-bridge: no random token available\n");
    std::_Exit(2);
  }
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 15]);
  }
  return token;
}

void run_control_line(headless::Harness& harness, const std::string& line) {
  if (line.empty()) return;
  try {
    auto control = varn::json::parse(line);
    if (control.is_object() && control.contains("emit") && control["emit"].is_string()) {
      harness.emit(control["emit"].get<std::string>(), control.value("payload", varn::json::Value()));
      return;
    }
  } catch (const varn::json::Error&) {
  }
  std::fprintf(stderr, "varn-bridge: ignored control line\n");
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  auto log_dir = varn::diagnostics::init_logging();
  auto& runtime = varn::async::shared_runtime();

  AppState::Options options;
  if (const char* program = std::getenv("VARN_TEST_FILE_MANAGER")) options.file_manager = program;
  auto state = std::make_unique<AppState>(log_dir, varn::settings::load_settings(), std::move(options));
  AppState* state_ptr = state.get();

  varn::bridge::Server* server_ptr = nullptr;
  auto harness = std::make_shared<headless::Harness>(std::move(state), build_command_table(), runtime,
                                                     [&server_ptr](const std::string& line) {
                                                       if (server_ptr) server_ptr->broadcast(line);
                                                     });
  state_ptr->set_notice_emitter(harness.get());

  const std::string token = random_token();
  varn::bridge::Server server(varn::shell::AssetTable(varn::shell::embedded_page()),
                              std::string(varn::shell::kSecurityPolicy), token,
                              [harness](std::string_view text) { harness->handle_line(text); });
  server_ptr = &server;
  server.start();
  std::printf("VARN_BRIDGE_URL=http://127.0.0.1:%u/#bridge=%s\n", static_cast<unsigned>(server.port()), token.c_str());
  std::fflush(stdout);
  varn::log::info("varn_bridge", "bridge listening", {{"port", std::to_string(server.port())}});

  std::thread control([harness] {
    std::string line;
    while (std::getline(std::cin, line)) run_control_line(*harness, line);
    harness->wait_idle();
    harness->request_exit(0);
  });
  control.detach();
  harness->wait_for_exit();
  harness->wait_settled_for(std::chrono::seconds(2));
  std::fflush(stdout);
  std::_Exit(harness->exit_code().value_or(0));
}
