/*
 * Translates between the window shell and the back end. Close requests and page calls each get a
 * fresh WindowAppHandle around the shell's handle, while set-up makes one that its background work
 * shares. These handles keep no state of their own: they all reach the AppState that the shell
 * manages.
 */
#include "window_app.hpp"

#include <vector>

#include "background/start.hpp"
#include "cmd/window/close_guard.hpp"
#include "shared/update/update_endpoints.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop {

bool WindowAppHandle::emit_batch(std::span<const EventText> events, std::string_view lag_name) {
  std::vector<shell::PayloadText> texts;
  texts.reserve(events.size());
  for (const EventText& event : events) texts.push_back({event.name, event.payload, event.droppable});
  return shell_.emit_texts(texts, lag_name);
}

void setup_app(shell::ShellHandle& app) {
  // Shared ownership lets the tasks and the signal watcher use the handle after this function
  // returns.
  auto handle = std::make_shared<WindowAppHandle>(app);
  background::start_background_tasks(handle, async::shared_runtime());
  cmd::close_on_termination_signals(handle, async::shared_runtime());
}

bool wants_startup_update_check(const json::Value& configuration, AppState& state) {
  if (!shared::updates_configured(configuration)) return false;
  // The temporary from lock_settings lives until the flag has been read.
  return state.lock_settings()->app.check_for_updates;
}

void record_dialog_answer(shell::ShellHandle& app, shell::DialogAction action, const std::vector<std::string>& paths) {
  auto state = app.try_state<AppState>();
  // An answer that arrives while no AppState is managed is dropped.
  if (!state) return;
  // Every action other than save is recorded as open.
  state->dialog_choices().record(action == shell::DialogAction::save ? DialogKind::save : DialogKind::open, paths);
}

void handle_window_event(const shell::Window& window, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::close_requested) return;
  WindowAppHandle handle(window.shell);
  if (cmd::veto_close_request(handle.state(), handle)) event.prevent_close();
}

shell::CommandHandler command_handler(std::shared_ptr<const CommandTable> table) {
  return [table](shell::Call& call) {
    // Both callbacks below capture this copy, not the call reference, so they can settle the call
    // after this lambda has returned.
    shell::Reply reply = call.reply;
    Call backend_call{call.name, std::move(call.args), std::make_shared<WindowAppHandle>(call.shell),
                      Reply(
                          [reply](bool ok, json::Value value) {
                            if (ok) {
                              reply.resolve(std::move(value));
                            } else {
                              reply.reject(std::move(value));
                            }
                          },
                          [reply](json::Text text) { reply.resolve_text(std::move(text)); })};
    return dispatch_command(*table, std::move(backend_call), async::shared_runtime());
  };
}

}  // namespace varn::desktop
