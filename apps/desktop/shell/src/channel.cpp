// The engine-neutral channel: messages from the page and their envelopes, the permission
// check, the listener table and the batches of events to the page.
#include <string>
#include <utility>
#include <vector>

#include "core.hpp"
#include "varn/json/text.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/utf8.hpp"
#include "varn/shell/request.hpp"

namespace varn::shell {

namespace detail {

namespace {

constexpr const char* kTarget = "varn_shell";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A batch as the page's script reads it (engine.hpp): a line with the events' names as a JSON
// array, then each event's payload on a line of its own. A payload is one line of JSON text
// already, so it goes as it is: nothing of it is escaped again, and only the page parses it.
std::string batch_text(const std::vector<QueuedEvent>& batch) {
  std::size_t size = 2;
  for (const auto& event : batch) size += event.name.size() + event.payload.size() + 4;
  std::string text;
  text.reserve(size);
  text += '[';
  for (const auto& event : batch) {
    if (text.size() > 1) text += ',';
    json::append_string(text, event.name);
  }
  text += ']';
  for (const auto& event : batch) {
    text += '\n';
    text += event.payload;
  }
  return text;
}

// An envelope around an answer or error that is JSON text already, written in place.
std::string envelope_around(std::string_view head, std::string text) {
  text.insert(0, head);
  text += '}';
  return text;
}

}  // namespace

bool Core::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex);
    if (!alive) return false;
  }
  engine->post([core = shared_from_this(), task = std::move(task)] { task(); });
  return true;
}

bool Core::listening(const std::string& event) const {
  for (const auto& [id, name] : listeners) {
    if (name == event) return true;
  }
  return false;
}

std::string Core::page_url() const {
  if (context.config.dev_url) return *context.config.dev_url;
  return std::string(kOrigin) + "/" + context.config.window.page;
}

bool Core::allowed_uri(std::string_view uri) const {
  auto origin = std::string(kOrigin);
  if (uri == origin || starts_with(uri, origin + "/")) return true;
  if (context.config.dev_url && starts_with(uri, *context.config.dev_url)) return true;
  return false;
}

void Core::send_window_event(WindowEvent& event) {
  if (window_events) window_events(Window{context.config.window.label, handle()}, event);
}

// One batch at a time goes to the page; the next only once the page's script has handed
// this one to the page, so a page that falls behind holds back the queue, where console
// lines give way, instead of piling up in the web process.
void Core::drain_events() {
  if (batch_out != 0) return;
  for (;;) {
    auto batch = events.take_batch();
    if (batch.empty()) return;
    // The batch crosses as text the page's script takes apart, never as script: the page
    // parses each payload itself.
    std::erase_if(batch, [this](const QueuedEvent& event) { return !listening(event.name); });
    if (!batch.empty()) {
      auto number = ++batches_sent;
      batch_out = number;
      bool sent = engine->deliver(batch_text(batch), [core = weak_from_this(), number] {
        if (auto owner = core.lock()) owner->batch_done(number);
      });
      if (sent) return;
      batch_out = 0;
    }
    if (!events.batch_taken()) return;
  }
}

void Core::call_answered() {
  const bool was_full = calls_in_flight >= kMaxCallsInFlight;
  --calls_in_flight;
  if (was_full) engine->call_answered();
}

void Core::batch_done(std::uint64_t number) {
  if (number != batch_out) return;  // a batch of a page that has since been replaced
  batch_out = 0;
  if (events.batch_taken()) drain_events();
}

std::string envelope_ok(const Json& value) { return envelope_ok_text(json::Text::written(encode_payload(value))); }

std::string envelope_ok_text(json::Text value) {
  return envelope_around(R"({"ok":true,"value":)", std::move(value).release());
}

std::string envelope_ok_text(std::string value) {
  // The page reads the envelope as JSON text, so the answer must be UTF-8 as the writer makes it.
  if (!platform::is_valid_utf8(value)) return envelope_error("the command's answer was not UTF-8 text");
  return envelope_around(R"({"ok":true,"value":)", std::move(value));
}

std::string envelope_error(const Json& error) {
  return envelope_around(R"({"ok":false,"error":)", encode_payload(error));
}

bool ReplyState::settle(std::string envelope) {
  if (settled.exchange(true)) return false;
  auto owner = core.lock();
  auto send = std::exchange(answer, nullptr);
  if (!owner || !send) return true;  // the application is gone; nobody is waiting any more
  // The posted task runs while the core lives (post holds it).
  bool posted = owner->post(
      [send = std::move(send), text = std::move(envelope), core = owner.get(), counted = counted] {
        send(text);
        if (counted) core->call_answered();
      });
  (void)posted;
  return true;
}

ReplyState::~ReplyState() {
  if (!settled.load()) {
    settle(envelope_error("command " + command + " ended without an answer"));
  }
}

namespace {

void handle_call(Core& core, std::string name, Json args, const Reply& reply) {
  if (starts_with(name, "plugin:")) {
    if (!core.context.permissions.allows(name, core.context.config.window.label, true)) {
      varn::log::warn(kTarget, "refused a shell command the page is not allowed to call", {{"command", name}});
      reply.reject(not_allowed_message(name));
      return;
    }
    run_shell_command(core, name, args, reply);
    return;
  }
  Call call{std::move(name), std::move(args), core.context.config.window.label, core.handle(), reply};
  bool taken = core.commands && core.commands(call);
  if (!taken) reply.reject(not_found_message(call.name));
}

}  // namespace

}  // namespace detail

// ---- Channel -------------------------------------------------------------------------------

const Context& Channel::context() const { return core_->context; }

std::string Channel::page_url() const { return core_->page_url(); }

bool Channel::allowed_uri(std::string_view uri) const { return core_->allowed_uri(uri); }

bool Channel::hears(std::string_view uri) const {
  if (core_->allowed_uri(uri)) return true;
  varn::log::warn(detail::kTarget, "refused a message from outside the application page", {{"uri", std::string(uri)}});
  return false;
}

bool Channel::room_for_call() const { return core_->calls_in_flight < kMaxCallsInFlight; }

void Channel::receive(std::optional<std::string> text, std::function<void(std::string envelope)> answer) {
  auto& core = *core_;
  auto state = std::make_shared<detail::ReplyState>();
  state->core = core.weak_from_this();
  state->answer = std::move(answer);
  state->counted = true;
  ++core.calls_in_flight;
  Reply reply(state);
  if (!text) {
    reply.reject("invalid message: expected JSON text");
    return;
  }
  Request request = read_request(*text);
  if (request.fault == RequestFault::not_json) {
    reply.reject("invalid message: " + request.problem);
    return;
  }
  if (request.fault != RequestFault::none) {
    reply.reject("invalid message: expected an object with a command name");
    return;
  }
  state->command = std::move(request.command);
  detail::handle_call(core, state->command, std::move(request.args), reply);
}

void Channel::page_committed() {
  auto& core = *core_;
  // A new document: the old page's subscriptions are gone with it, and so is the batch it
  // was taking.
  core.listeners.clear();
  core.page_loaded = false;
  if (core.batch_out != 0) core.batch_done(core.batch_out);
}

void Channel::page_loaded(std::string_view uri) {
  auto& core = *core_;
  core.page_loaded = true;
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - core.started).count();
  varn::log::debug(detail::kTarget, "page loaded", {{"uri", std::string(uri)}, {"ms", static_cast<long long>(ms)}});
  auto waiters = std::exchange(core.load_waiters, {});
  for (auto& waiter : waiters) waiter();
}

bool Channel::close_requested() {
  WindowEvent event(WindowEventKind::close_requested);
  core_->send_window_event(event);
  return event.close_prevented();
}

void Channel::focus_changed(bool focused) {
  WindowEvent event(focused ? WindowEventKind::focused : WindowEventKind::unfocused);
  core_->send_window_event(event);
}

void Channel::window_gone() {
  WindowEvent event(WindowEventKind::destroyed);
  core_->send_window_event(event);
}

}  // namespace varn::shell
