/*
 * Joins the application's side of the shell to one shared core. A Builder collects states, hooks
 * and handlers, then build() moves them into the core and opens the engine on it; run() drives the
 * engine's loop until the window is gone. Handles share that core and may outlive the Shell, so
 * emitting checks the `alive` flag under the core's mutex, and work for the window is posted to
 * the engine's loop. The testing hooks at the end reach the engine directly through a handle.
 */
#include "varn/shell/shell.hpp"

#include <utility>

#include "core.hpp"
#include "varn/shell/testing.hpp"

namespace varn::shell {

// ---- Reply ---------------------------------------------------------------------------------

bool Reply::resolve(Json value) const { return state_ && state_->settle(detail::envelope_ok(value)); }

// Takes text that is already JSON and wraps it without building a Json value first. Like the other
// answers, it returns false when the reply has no state.
bool Reply::resolve_text(json::Text json_text) const {
  return state_ && state_->settle(detail::envelope_ok_text(std::move(json_text)));
}

bool Reply::resolve_text(std::string json_text) const {
  return state_ && state_->settle(detail::envelope_ok_text(std::move(json_text)));
}

bool Reply::reject(Json error) const { return state_ && state_->settle(detail::envelope_error(error)); }

// A reply without state counts as settled, since nothing can answer it any more.
bool Reply::settled() const { return !state_ || state_->settled.load(); }

// ---- ShellHandle -----------------------------------------------------------------------------

namespace {

// Queues through `push`, which says whether the queue was idle, and then schedules a drain on
// the event loop. False once the shell is gone.
template <class Push>
bool queue_for_page(const std::shared_ptr<detail::Core>& core, Push push) {
  if (!core) return false;
  {
    // The end of run() and the Shell's destructor clear `alive` under this same mutex, so an emit
    // that comes after either returns false and queues nothing.
    std::lock_guard lock(core->mutex);
    if (!core->alive) return false;
  }
  // Only a push that finds the queue idle posts a drain. Later pushes count on the drain already
  // due, so a burst of emits does not fill the loop with tasks.
  if (push(core->events)) return core->post([core] { core->drain_events(); });
  return true;
}

}  // namespace

bool ShellHandle::emit(std::string_view event, const Json& payload) const {
  return queue_for_page(core_, [&](EventQueue& queue) { return queue.push(event, payload); });
}

bool ShellHandle::emit_droppable(std::string_view event, const Json& payload, std::string_view lag_event) const {
  return queue_for_page(core_, [&](EventQueue& queue) { return queue.push_droppable(event, payload, lag_event); });
}

bool ShellHandle::emit_texts(std::span<const PayloadText> events, std::string_view lag_event) const {
  return queue_for_page(core_, [&](EventQueue& queue) { return queue.push_texts(events, lag_event); });
}

void ShellHandle::exit(int code) const {
  if (!core_) return;
  auto core = core_;
  // The task owns a reference to the core, so it can run after this handle is gone. The code is
  // stored before quit(), because run() returns it once the loop has ended.
  core_->post([core, code] {
    core->exit_code = code;
    core->engine->quit();
  });
}

// Needs a handle that has a core: a reference is returned, so there is no empty answer to give.
const AppConfig& ShellHandle::config() const { return core_->context.config; }

void ShellHandle::post_to_ui(std::function<void()> task) const {
  if (core_) core_->post(std::move(task));
}

// Null means either an empty handle or a type that was not managed.
std::shared_ptr<void> ShellHandle::find_state(std::type_index type) const {
  if (!core_) return nullptr;
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

// ---- Builder and Shell -----------------------------------------------------------------------

struct Builder::Parts {
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  SetupHook setup;
  WindowEventHandler window_events;
  CommandHandler commands;
  bool dialogs = false;
  DialogAnswerHook dialog_answered;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::dialogs() {
  parts_->dialogs = true;
  return *this;
}

// States are keyed by type, so a second value of the same type replaces the first.
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  parts_->states[type] = std::move(value);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_events = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->commands = std::move(handler);
  return *this;
}

Builder& Builder::on_dialog_answer(DialogAnswerHook hook) {
  parts_->dialog_answered = std::move(hook);
  return *this;
}

// Moves the collected parts out, so a builder serves for one build. The page check comes first and
// leaves the parts untouched when it throws; a configured dev_url makes the embedded page
// unnecessary.
Shell Builder::build(Context context, std::unique_ptr<Engine> engine) {
  if (!context.config.dev_url && !context.assets.contains("/index.html")) {
    throw ShellError("the embedded page has no /index.html");
  }
  auto core = std::make_shared<detail::Core>();
  core->context = std::move(context);
  core->states = std::move(parts_->states);
  core->setup = std::move(parts_->setup);
  core->window_events = std::move(parts_->window_events);
  core->commands = std::move(parts_->commands);
  core->dialogs = parts_->dialogs;
  core->dialog_answered = std::move(parts_->dialog_answered);
  core->engine = std::move(engine);
  // Comes last because the engine can use the channel from here on, and the channel works on the
  // handlers and states set above.
  core->engine->open(Channel(*core));
  return Shell(core);
}

Shell::Shell(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
Shell::Shell(Shell&&) noexcept = default;
Shell& Shell::operator=(Shell&&) noexcept = default;
Shell::~Shell() {
  // A moved-from Shell has no core and must not end the one it gave away.
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->alive = false;
}

ShellHandle Shell::handle() const { return ShellHandle(core_); }

int Shell::run() {
  auto& core = *core_;
  // A window closed before run() leaves nothing to drive, so the setup hook is skipped as well.
  if (!core.engine->window_open()) return core.exit_code;
  if (core.setup) {
    auto hook = core.setup;
    // Posted instead of called, so the hook runs inside the engine's loop. The plain reference
    // holds because this Shell keeps the core for the whole of run().
    core.post([&core, hook] {
      auto handle = core.handle();
      hook(handle);
    });
  }
  core.engine->run(core.page_url());
  {
    // The inner scope frees the mutex before quit(), which can call back into window event
    // handlers; a handler that emits takes the same mutex.
    std::lock_guard lock(core.mutex);
    core.alive = false;
  }
  core.engine->quit();
  return core.exit_code;
}

PermissionTable page_permissions(std::string_view window_label) {
  std::string window(window_label);
  return PermissionTable({{"plugin:dialog|open", window},
                          {"plugin:dialog|save", window},
                          {"plugin:event|listen", window},
                          {"plugin:event|unlisten", window}});
}

// ---- testing hooks -------------------------------------------------------------------------

namespace testing {

// The listener is added before the message is posted, so the reply cannot be missed, and the
// random id picks out this call's reply among others. The promise resolves with the parsed
// envelope even when its `ok` is false.
const char* const kPageCall = R"JS(
const call = (cmd, args) => new Promise((resolve) => {
  const id = Math.random().toString(36).slice(2);
  const onMessage = (event) => {
    const m = event.data;
    if (event.source === window && m && m.varnIpc === "reply" && m.id === id) {
      window.removeEventListener("message", onMessage);
      resolve(JSON.parse(m.envelope));
    }
  };
  window.addEventListener("message", onMessage);
  window.postMessage({ varnIpc: "invoke", id, cmd, args }, location.origin);
});
)JS";

// Without a core, `done` is called before this function returns.
void run_in_page(const ShellHandle& shell, const std::string& body,
                 std::function<void(bool ok, std::string result)> done) {
  auto* core = shell.core().get();
  if (!core) {
    done(false, "no page");
    return;
  }
  core->engine->run_script(body, std::move(done));
}

void add_page_script(const ShellHandle& shell, const std::string& source) {
  auto* core = shell.core().get();
  if (core) core->engine->add_script(source);
}

// Runs `then` at once when the page has loaded and otherwise keeps it among the waiters. Without a
// core it is dropped uncalled.
void when_page_loaded(const ShellHandle& shell, std::function<void()> then) {
  auto* core = shell.core().get();
  if (!core) return;
  if (core->page_loaded) {
    then();
  } else {
    core->load_waiters.push_back(std::move(then));
  }
}

void request_close(const ShellHandle& shell) {
  auto* core = shell.core().get();
  if (core) core->engine->request_close();
}

bool window_open(const ShellHandle& shell) {
  auto* core = shell.core().get();
  return core && core->engine->window_open();
}

std::pair<int, int> window_size(const ShellHandle& shell) {
  auto* core = shell.core().get();
  if (!core) return {0, 0};
  return core->engine->window_size();
}

void resize_window(const ShellHandle& shell, int width, int height) {
  auto* core = shell.core().get();
  if (core) core->engine->resize_window(width, height);
}

}  // namespace testing

}  // namespace varn::shell
