// Internal state shared by the shell, its handles and pending replies. Engine-neutral:
// the window itself is the engine's (engine.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "varn/shell/engine.hpp"
#include "varn/shell/event_queue.hpp"
#include "varn/shell/shell.hpp"

namespace varn::shell::detail {

inline constexpr const char* kScheme = "varn";
inline constexpr const char* kOrigin = "varn://localhost";

struct Core : std::enable_shared_from_this<Core> {
  Context context;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  SetupHook setup;
  WindowEventHandler window_events;
  CommandHandler commands;
  bool dialogs = false;
  DialogAnswerHook dialog_answered;
  std::unique_ptr<Engine> engine;  // set once at build, before any handle exists

  EventQueue events;

  std::mutex mutex;   // guards `alive`
  bool alive = true;  // false once the loop has ended

  // Event loop thread only.
  int exit_code = 0;
  bool page_loaded = false;
  std::map<std::uint64_t, std::string> listeners;  // listener id -> event name
  std::uint64_t batch_out = 0;                     // the number of the batch the page has not taken yet, 0 for none
  std::uint64_t batches_sent = 0;
  std::uint64_t next_listener = 1;
  // Calls handed on whose answer has not gone to the page yet (kMaxCallsInFlight at most:
  // the engine reads no further call meanwhile).
  std::size_t calls_in_flight = 0;
  std::vector<std::function<void()>> load_waiters;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  ShellHandle handle() { return ShellHandle(shared_from_this()); }
  bool post(std::function<void()> task);
  void drain_events();
  void batch_done(std::uint64_t number);
  bool listening(const std::string& event) const;
  std::string page_url() const;
  bool allowed_uri(std::string_view uri) const;
  void send_window_event(WindowEvent& event);
  // An answer has gone to the page: the engine may read the call it held back.
  void call_answered();
};

struct ReplyState {
  std::weak_ptr<Core> core;
  std::string command;
  std::function<void(std::string)> answer;  // the engine's, run once on the loop thread
  std::atomic<bool> settled{false};
  bool counted = false;  // one of the calls in flight

  bool settle(std::string envelope);
  ~ReplyState();
};

std::string envelope_ok(const Json& value);
// The envelope of envelope_ok around a value that is JSON text already: as it is when the
// writers made it, else only when it is UTF-8 (else an error envelope).
std::string envelope_ok_text(json::Text value);
std::string envelope_ok_text(std::string value);
std::string envelope_error(const Json& error);

// The shell's own commands ("plugin:…"), after the permission check.
void run_shell_command(Core& core, const std::string& name, const Json& args, const Reply& reply);

}  // namespace varn::shell::detail
