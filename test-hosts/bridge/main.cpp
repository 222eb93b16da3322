// varn-bridge (test build only): the whole back end plus the embedded page on 127.0.0.1, for
// browser tests. The page is served with the app scheme's rules (the security policy on HTML,
// the page for unknown paths); commands and events travel over a WebSocket at /ws that needs
// the random token printed at start:
//
//   stdout: VARN_BRIDGE_URL=http://127.0.0.1:{port}/#bridge={token}
//   ws in:  {"id":N,"cmd":"name","args":{…}}            (as varn-headless reads them)
//   ws out: {"id":N,"ok":…,"value"|"error":…}  {"event":"name","payload":…}
//
// Standard input is the test runner's own channel, standing in for the window and the user
// at its native dialogs: one JSON object per line. {"emit":"name","payload":…} raises an
// event as the back end would; {"window":"close"} is the user closing the window;
// {"dialog":…} queues the answer of the next dialog the page opens (a path, a list of paths,
// or null for a cancelled one; with none queued a dialog is cancelled), and the paths count as
// the user's choice there, as a native dialog's answers do. Standard output says
// "VARN_BRIDGE_DIALOG queued" once an answer is queued and "VARN_BRIDGE_DIALOG answered" once
// the page's dialog got one, so that a runner waits for the bridge instead of racing it. At end
// of input, or when a command asks the application to exit, the process ends with that code
// (the calls in flight get the usual grace to answer). A connection reads its next message only
// while fewer than kMaxCallsInFlight calls are unanswered.
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "cmd/window/close_guard.hpp"
#include "server.hpp"
#include "start.hpp"
#include "varn/json/text.hpp"
#include "varn/log/log.hpp"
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

// The user closes the window: as the window shell does, a close while a server is active is
// held back and handed to the page; any other close ends the application at once.
void close_window(headless::Harness& harness) {
  if (!cmd::veto_close_request(harness.state(), harness)) harness.request_exit(0);
}

// One line to the test runner; stdio writes each call whole.
void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// The answers the test runner chose for the page's next dialogs, oldest first.
class DialogAnswers {
 public:
  void push(varn::json::Value answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  varn::json::Value pop() {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return nullptr;
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

 private:
  std::mutex mutex_;
  std::deque<varn::json::Value> answers_;
};

void run_control_line(headless::Harness& harness, DialogAnswers& dialogs, const std::string& line) {
  if (line.empty()) return;
  try {
    auto control = varn::json::parse(line);
    if (control.is_object() && control.contains("emit") && control["emit"].is_string()) {
      harness.emit(control["emit"].get<std::string>(), control.value("payload", varn::json::Value()));
      return;
    }
    if (control.is_object() && control.value("window", "") == "close") {
      close_window(harness);
      return;
    }
    if (control.is_object() && control.contains("dialog")) {
      dialogs.push(control["dialog"]);
      say("VARN_BRIDGE_DIALOG queued");
      return;
    }
  } catch (const varn::json::Error&) {
  }
  std::fprintf(stderr, "varn-bridge: ignored control line\n");
}

// A dialog call of the page, answered from the queue; false for any other line. The answer is
// kept in the state as the window shell keeps its dialogs' answers.
bool answer_dialog(std::string_view text, DialogAnswers& dialogs, varn::bridge::Server& server, AppState& state) {
  varn::json::Value call;
  try {
    call = varn::json::parse(text);
  } catch (const varn::json::Error&) {
    return false;
  }
  if (!call.is_object() || !call.contains("id") || !call.contains("cmd") || !call["cmd"].is_string()) return false;
  const auto cmd = call["cmd"].get<std::string>();
  if (cmd != "plugin:dialog|open" && cmd != "plugin:dialog|save") return false;
  varn::json::Value reply = varn::json::Value::object();
  reply["id"] = call["id"];
  reply["ok"] = true;
  reply["value"] = dialogs.pop();
  std::vector<std::string> paths;
  if (reply["value"].is_string()) paths.push_back(reply["value"].get<std::string>());
  if (reply["value"].is_array())
    for (const auto& path : reply["value"])
      if (path.is_string()) paths.push_back(path.get<std::string>());
  state.dialog_choices().record(cmd == "plugin:dialog|save" ? DialogKind::save : DialogKind::open, paths);
  server.broadcast(varn::json::dump_compact(reply));
  say("VARN_BRIDGE_DIALOG answered");
  return true;
}

}  // namespace

int main() {
  // Set once the server exists; the harness's output thread may already be writing before that.
  std::atomic<varn::bridge::Server*> server_ptr{nullptr};
  auto harness = headless::start_test_host([&server_ptr](std::span<const std::string> lines) {
    if (auto* server = server_ptr.load())
      for (const auto& line : lines) server->broadcast(line);
  });

  const std::string token = random_token();
  DialogAnswers dialogs;
  varn::bridge::Server server(varn::shell::AssetTable(varn::shell::embedded_page()),
                              std::string(varn::shell::kSecurityPolicy), token,
                              [harness, &dialogs, &server_ptr](std::string_view text) {
                                if (!answer_dialog(text, dialogs, *server_ptr.load(), harness->state()))
                                  harness->handle_line(text);
                                // The connection reads its next message only once there is room.
                                harness->wait_for_room();
                              });
  server_ptr = &server;
  server.start();
  std::printf("VARN_BRIDGE_URL=http://127.0.0.1:%u/#bridge=%s\n", static_cast<unsigned>(server.port()), token.c_str());
  std::fflush(stdout);
  varn::log::info("varn_bridge", "bridge listening", {{"port", std::to_string(server.port())}});

  std::thread control([harness, &dialogs] {
    std::string line;
    while (std::getline(std::cin, line)) run_control_line(*harness, dialogs, line);
    harness->request_exit(0);
  });
  control.detach();
  headless::end_test_host(*harness);
}
