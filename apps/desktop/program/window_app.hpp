// The application on the window shell: the back end's handle and emitter over the shell's
// handle, and the three hooks that start-up installs (set-up hook, window-event handler,
// command handler).
#pragma once

#include <memory>

#include "core/state.hpp"
#include "dispatch/commands.hpp"
#include "varn/shell/shell.hpp"

namespace varn::desktop {

// What a command or background task reaches through the window: the managed AppState, the
// shell's ordered event queue and its exit request.
class WindowAppHandle final : public AppHandle, public EventEmitter {
 public:
  explicit WindowAppHandle(shell::ShellHandle shell) : shell_(std::move(shell)) {}

  AppState& state() override { return shell_.state<AppState>(); }
  EventEmitter& emitter() override { return *this; }
  void request_exit(int code) override { shell_.exit(code); }
  bool emit(std::string_view name, const json::Value& payload) override { return shell_.emit(name, payload); }
  bool emit_droppable(std::string_view name, const json::Value& payload, std::string_view lag_name) override {
    return shell_.emit_droppable(name, payload, lag_name);
  }
  // The texts go to the shell's queue as they were written, not read back and written again.
  bool emit_batch(std::span<const EventText> events, std::string_view lag_name) override;

  const shell::ShellHandle& shell() const { return shell_; }

 private:
  shell::ShellHandle shell_;
};

// The set-up hook: called once on the event loop's thread when the loop is ready; starts the
// background tasks (background/start.hpp).
void setup_app(shell::ShellHandle& app);

// Whether the start-up update check may run: updates set up in the configuration (an https
// endpoint and a public key that reads) and the user's update checks switched on. The
// settings lock is taken only after the configuration test passed.
bool wants_startup_update_check(const json::Value& configuration, AppState& state);

// The window-event handler: vetoes a close while a server is active (see close_guard.hpp).
void handle_window_event(const shell::Window& window, shell::WindowEvent& event);

// The dialog-answer hook: keeps what the native dialogs answered in the state, where the file
// commands check the import sources and export destinations they are sent.
void record_dialog_answer(shell::ShellHandle& app, shell::DialogAction action, const std::vector<std::string>& paths);

// The command handler: hands each page call to dispatch_command with a reply that settles
// the page's call through the shell.
shell::CommandHandler command_handler(std::shared_ptr<const CommandTable> table);

}  // namespace varn::desktop
