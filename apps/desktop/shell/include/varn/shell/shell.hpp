// The window shell: its builder, the shell itself, a handle usable from any thread, the command channel
// from the page, events to the page, the close veto and the exit request.
//
// Threads: `Shell::run` owns the calling (main) thread. The set-up hook, window events and the
// command handler run there. `ShellHandle`, `Reply` and `EventQueue` may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "varn/shell/context.hpp"
#include "varn/shell/event_queue.hpp"

namespace varn::shell {

using Json = nlohmann::ordered_json;

class ShellError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
struct Core;
struct ReplyState;
}  // namespace detail

class Engine;

// Settles one call of the page exactly once, resolving or rejecting it with a JSON value.
// Copies share the call; any thread may settle it; later attempts are ignored. A call whose
// last copy is dropped unsettled is rejected with a plain text, so no page promise hangs.
class Reply {
 public:
  explicit Reply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  Reply() = default;

  bool resolve(Json value) const;
  // The same for a value that is compact JSON text already (a listing of thousands of records):
  // text the writers made goes as it is...
  bool resolve_text(json::Text json_text) const;
  // ...and any other text only when it is UTF-8; else the call is rejected with a plain text.
  bool resolve_text(std::string json_text) const;
  bool reject(Json error) const;  // a serialised VarnError, or a plain text
  bool settled() const;

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

// A shareable handle on the running application. Cheap to copy; safe from any thread.
class ShellHandle {
 public:
  ShellHandle() = default;
  explicit ShellHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  // Queues an event to every window. Events reach the page in the order they were queued;
  // the payload crosses as JSON text (invalid UTF-8 replaced), written once here and parsed
  // once by the page. False once the shell is gone.
  bool emit(std::string_view event, const Json& payload) const;
  // The same for an event that may be dropped while the page is behind; the page is then
  // told how many were dropped by `lag_event` with that count (see event_queue.hpp).
  bool emit_droppable(std::string_view event, const Json& payload, std::string_view lag_event) const;
  // Events whose payloads are JSON text already, in order, as emit and emit_droppable would
  // take them one by one, with one wake-up of the event loop for all of them. What the
  // writers made (a json::Text) goes to the page as it is.
  bool emit_texts(std::span<const PayloadText> events, std::string_view lag_event) const;

  // Ends the event loop; `Shell::run` returns `code`.
  void exit(int code) const;

  const AppConfig& config() const;

  // The managed value of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }
  // The managed value of type T; throws ShellError when none was registered.
  template <class T>
  T& state() const {
    auto value = try_state<T>();
    if (!value) throw ShellError("no managed state of the requested type");
    return *value;
  }

  // Runs `task` on the event loop's thread (soon, in order with other posted tasks).
  void post_to_ui(std::function<void()> task) const;

  bool valid() const { return core_ != nullptr; }
  const std::shared_ptr<detail::Core>& core() const { return core_; }

 private:
  std::shared_ptr<void> find_state(std::type_index type) const;
  std::shared_ptr<detail::Core> core_;
};

// One call of the page that is not addressed to the shell's own commands.
struct Call {
  std::string name;     // as received
  Json args;            // the argument object
  std::string webview;  // the calling window's label
  ShellHandle shell;    // reaches the managed state
  Reply reply;
};

// Returns true when it took the call (it will settle it); false when no command has the name,
// and the shell then rejects the call with "Command {name} not found".
using CommandHandler = std::function<bool(Call& call)>;

enum class WindowEventKind { close_requested, destroyed, focused, unfocused };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Only meaningful for close_requested: the window stays open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

struct Window {
  std::string label;
  ShellHandle shell;
};

using WindowEventHandler = std::function<void(const Window& window, WindowEvent& event)>;
using SetupHook = std::function<void(ShellHandle& shell)>;

// What a native dialog answered, told on the event loop's thread before the page hears it:
// the chosen paths, none when the dialog was cancelled.
enum class DialogAction { open, save };
using DialogAnswerHook =
    std::function<void(ShellHandle& shell, DialogAction action, const std::vector<std::string>& paths)>;

class Shell;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // The native open and save dialogs ("plugin:dialog|open", "plugin:dialog|save").
  Builder& dialogs();

  // One managed value per type, looked up later with ShellHandle::state<T>().
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }

  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(CommandHandler handler);
  Builder& on_dialog_answer(DialogAnswerHook hook);

  // Opens the display and creates the window and its web view (WebKitGTK). Throws ShellError.
  Shell build(Context context);
  // The same on another engine (engine.hpp).
  Shell build(Context context, std::unique_ptr<Engine> engine);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The window and its event loop, built by Builder.
class Shell {
 public:
  Shell(Shell&&) noexcept;
  Shell& operator=(Shell&&) noexcept;
  ~Shell();

  ShellHandle handle() const;

  // Shows the window, loads the page, calls the set-up hook once the loop is ready and runs the
  // loop until the window is gone or an exit is requested. Returns the exit code (0 when the
  // window was closed).
  int run();

 private:
  friend class Builder;
  explicit Shell(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

// The shell's own commands the page may use; everything else of the shell is refused.
PermissionTable page_permissions(std::string_view window_label);

}  // namespace varn::shell
