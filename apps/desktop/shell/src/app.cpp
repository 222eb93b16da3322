/*
 * Opens a GTK window with a WebKitGTK view, serves the page's assets under the application's own
 * scheme, and carries calls and events between page and program. Builder::build moves its parts
 * into one shared Core and creates the window; App::run loads the page and blocks in gtk_main. A
 * call goes from on_script_message through handle_call to a handler, and its ReplyState posts the
 * answer back to the loop. Events go the other way: emit pushes them from any thread, and
 * drain_events sends them in batches on the loop's thread. Other threads learn from `alive`, under
 * the core's mutex, whether the loop still takes work.
 */
#include "varn/shell/app.hpp"

#include <libsoup/soup.h>

#include <cstring>
#include <utility>

#include "channel_script.hpp"
#include "core.hpp"
#include "varn/log/log.hpp"
#include "varn/shell/testing.hpp"

namespace varn::shell {

namespace detail {

namespace {

constexpr const char* kTarget = "varn_shell";

// A task waiting in the GLib loop. Its shared pointer keeps the Core alive until the task is
// freed, so a task may use a bare reference to the Core, as the set-up task in App::run does.
struct PostedTask {
  std::shared_ptr<Core> core;
  std::function<void()> task;
};

// Returning G_SOURCE_REMOVE makes the source run once; GLib then calls free_posted, which drops
// the task and its hold on the Core.
gboolean run_posted(gpointer data) {
  auto* posted = static_cast<PostedTask*>(data);
  posted->task();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<PostedTask*>(data); }

// substr cuts at the end of `text`, so a text shorter than the prefix compares unequal instead of
// being read past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Hands `task` to the loop's thread from any thread; false, with the task dropped, once `alive` is
// false. The lock covers only the check, so it is not held while the source is added.
bool Core::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex);
    if (!alive) return false;
  }
  // All tasks share one priority, and GLib runs sources of equal priority in the order they were
  // added, which is what keeps posted tasks in order. G_PRIORITY_DEFAULT also puts them ahead of
  // ordinary idle work.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedTask{shared_from_this(), std::move(task)}, free_posted);
  return true;
}

// True when at least one listener has exactly this event name; several ids may listen to the same
// name.
bool Core::listening(const std::string& event) const {
  for (const auto& [id, name] : listeners) {
    if (name == event) return true;
  }
  return false;
}

// The development address replaces the whole URL, page name included; without one the page comes
// from the embedded assets under kOrigin.
std::string Core::page_url() const {
  if (context.config.dev_url) return *context.config.dev_url;
  return std::string(kOrigin) + "/" + context.config.window.page;
}

bool Core::allowed_uri(std::string_view uri) const {
  auto origin = std::string(kOrigin);
  // The slash is part of the prefix, so an address whose origin merely begins with the same
  // characters as kOrigin does not match here.
  if (uri == origin || starts_with(uri, origin + "/")) return true;
  if (context.config.dev_url && starts_with(uri, *context.config.dev_url)) return true;
  return false;
}

namespace {

// What the delivery callback needs to find its way back. The weak pointer lets the Core go while
// the web process still holds a batch, and the number tells which batch the callback speaks for.
struct BatchOut {
  std::weak_ptr<Core> core;
  std::uint64_t number;
};

}  // namespace

// One batch at a time goes to the page; the next only once the page's script has handed
// this one to the page (its promise settles), so a page that falls behind holds back the
// queue, where console lines give way, instead of piling up in the web process.
void Core::drain_events() {
  // batch_out is 0 when no batch is with the page. Otherwise batch_done will call back here, so
  // returning now loses nothing.
  if (batch_out != 0) return;
  for (;;) {
    auto batch = events.take_batch();
    if (batch.empty()) return;
    // The batch crosses as one JSON text (names and payload texts alternating): the page parses
    // each payload itself, so nothing of it is ever spliced into script.
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    // Listeners are looked up at sending time, not when the event was queued: an event nobody
    // listens to by now is dropped here. Two events "a" with payload {"n":1} and "b" with payload
    // 2 become the four strings "a", "{\"n\":1}", "b", "2".
    for (auto& event : batch) {
      if (!listening(event.name)) continue;
      items.push_back(std::move(event.name));
      items.push_back(std::move(event.payload));
    }
    // With no view or no listener for the batch there is no callback to wait for, so the batch
    // counts as taken at once and the loop goes on until the queue is empty. Leaving out
    // batch_taken would keep the queue waiting for good.
    if (!view || items.empty()) {
      if (!events.batch_taken()) return;
      continue;
    }
    batch_out = ++batches_sent;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    // g_variant_new_string requires valid UTF-8, which encode_payload guarantees, and JSON escapes
    // a NUL character, so c_str cannot cut the text short.
    g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(encode_payload(items).c_str()));
    // Runs in kChannelWorld, the world the channel script is injected into. The callback owns the
    // BatchOut and frees it on both outcomes.
    webkit_web_view_call_async_javascript_function(
        view, kDeliverBody, -1, g_variant_builder_end(&args), kChannelWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<BatchOut> out(static_cast<BatchOut*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                  &error);
          if (value) g_object_unref(value);
          if (error) {
            varn::log::debug(kTarget, "could not deliver events to the page", {{"error", error->message}});
            g_error_free(error);
          }
          // Reported after an error too: a batch that could not be delivered is given up, and the
          // queue moves on instead of stalling behind it.
          if (auto core = out->core.lock()) core->batch_done(out->number);
        },
        new BatchOut{weak_from_this(), batch_out});
    return;
  }
}

// Marks the batch as finished and sends the next if more waits. Suppose batch 3 is out when a new
// document commits: on_load_changed finishes 3 and batch 4 may go out. The late callback for 3
// then differs from batch_out, so it cannot release 4 early.
void Core::batch_done(std::uint64_t number) {
  if (number != batch_out) return;  // a batch of a page that has since been replaced
  batch_out = 0;
  if (events.batch_taken()) drain_events();
}

// The reply text for a resolved call: the value 3 gives {"ok":true,"value":3}. envelope_error
// builds the counterpart with "ok" false and the value under "error".
std::string envelope_ok(const Json& value) {
  Json envelope = Json::object();
  envelope["ok"] = true;
  envelope["value"] = value;
  return encode_payload(envelope);
}

std::string envelope_error(const Json& error) {
  Json envelope = Json::object();
  envelope["ok"] = false;
  envelope["error"] = error;
  return encode_payload(envelope);
}

// Sends the answer to the page once, from any thread. The return value tells whether this attempt
// was the one that settled the call, not whether the page got the text.
bool ReplyState::settle(std::string envelope) {
  // The atomic exchange picks one winner among threads that settle at the same moment. Only the
  // winner goes on to take `reply` and `js`, so those two need no lock.
  if (settled.exchange(true)) return false;
  auto owner = core.lock();
  auto* message_reply = std::exchange(reply, nullptr);
  auto* context = std::exchange(js, nullptr);
  if (!owner) return true;  // the application is gone; nobody is waiting any more
  // The WebKit and JavaScriptCore objects are used and released on the loop's thread only, so the
  // answer is posted even when settle is called there already. A command that answers at once is
  // therefore still answered on a later turn of the loop.
  bool posted = owner->post([message_reply, context, text = std::move(envelope)] {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(message_reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(message_reply);
    g_object_unref(context);
  });
  (void)posted;
  return true;
}

// Runs when the last Reply copy goes, on whichever thread drops it, and answers for a command that
// never did. After a normal settle the flag is set and nothing happens.
ReplyState::~ReplyState() {
  if (!settled.load()) {
    settle(envelope_error("command " + command + " ended without an answer"));
  }
}

namespace {

// ---- command channel -------------------------------------------------------------------

void handle_call(Core& core, std::string name, Json args, const Reply& reply) {
  // Names beginning with "plugin:" belong to the shell and never reach the application's handler,
  // whether the permission table allows them or not.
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
  // The handler gets its own copy of the reply and may keep it to answer later. With no handler
  // registered, every name counts as not found.
  bool taken = core.commands && core.commands(call);
  if (!taken) reply.reject(not_found_message(call.name));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  // The address is read from the view for each message, so the check follows the document loaded
  // now. A null address is refused like a foreign one.
  const char* uri = core.view ? webkit_web_view_get_uri(core.view) : nullptr;
  if (!uri || !core.allowed_uri(uri)) {
    varn::log::warn(kTarget, "refused a message from outside the application page", {{"uri", uri ? uri : ""}});
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  auto state = std::make_shared<ReplyState>();
  state->core = core.weak_from_this();
  // The answer may come long after this handler has returned, so the reply and the script context
  // are each held with a reference. The task posted by ReplyState::settle releases both.
  state->reply = webkit_script_message_reply_ref(reply);
  state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Reply answer(state);

  if (!jsc_value_is_string(value)) {
    answer.reject("invalid message: expected JSON text");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  // With exceptions turned off, malformed text yields a discarded value. It is not an object, so
  // the check below rejects it together with well-formed JSON of the wrong shape.
  Json message = Json::parse(text, nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer.reject("invalid message: expected an object with a command name");
    return TRUE;
  }
  // Stored in the state so that the destructor can name the command if it ends without an answer.
  state->command = message["cmd"].get<std::string>();
  Json args = message.contains("args") ? message["args"] : Json::object();
  handle_call(core, state->command, std::move(args), answer);
  return TRUE;
}

// ---- application scheme ----------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Any status but 404 is sent on as 200 with the asset's body. A null path is looked up as an
  // empty one.
  auto response = serve_asset(core.context.assets, core.context.config.security_policy, path ? path : "");
  if (response.status == 404) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto size = static_cast<gint64>(response.body.size());
  // g_bytes_new copies the body, so the stream stays valid after `response` goes out of scope
  // while WebKit may still be reading it.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(reply, 200, "OK");
  webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
  if (response.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", response.content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
}

// ---- web view policy -------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& core = *static_cast<Core*>(data);
  // TRUE tells WebKit the decision has been made here. FALSE at the end leaves the rest, such as
  // allowed navigations and response decisions, to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    varn::log::warn(kTarget, "refused to open a new window");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !core.allowed_uri(uri)) {
      varn::log::warn(kTarget, "refused navigation away from the application page", {{"uri", uri ? uri : ""}});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Returning null gives WebKit no view for the new window, so a window.open that gets this far
// opens nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  varn::log::warn(kTarget, "refused to open a new window");
  return nullptr;
}

// Every permission the page asks for, such as location or camera, is denied without asking the
// user.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: the old page's subscriptions are gone with it, and so is the batch it
    // was taking.
    core.listeners.clear();
    core.page_loaded = false;
    // The listeners must be cleared before this: batch_done may drain at once, and events still
    // queued for the old document then find no listener instead of going to the new one.
    if (core.batch_out != 0) core.batch_done(core.batch_out);
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    core.page_loaded = true;
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - core.started).count();
    const char* uri = webkit_web_view_get_uri(view);
    varn::log::debug(kTarget, "page loaded", {{"uri", uri ? uri : ""}, {"ms", static_cast<long long>(ms)}});
    // The list is emptied before the waiters run, so each runs once, and page_loaded is already
    // true, so a waiter that calls when_page_loaded again runs its callback directly instead of
    // changing the list being walked.
    auto waiters = std::exchange(core.load_waiters, {});
    for (auto& waiter : waiters) waiter();
  }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  varn::log::error(kTarget, "the page's web process ended",
                   {{"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "other"}});
}

// ---- window ----------------------------------------------------------------------------

void send_window_event(Core& core, WindowEvent& event) {
  if (core.window_events) core.window_events(Window{core.context.config.window.label, core.handle()}, event);
}

// TRUE stops GTK's default handling and the window stays. FALSE lets GTK destroy it, which leads
// to on_destroy.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  WindowEvent event(WindowEventKind::close_requested);
  send_window_event(core, event);
  return event.close_prevented() ? TRUE : FALSE;
}

// Serves both focus signals, telling them apart by `focus->in`. FALSE lets GTK do its own focus
// handling as well.
gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  WindowEvent event(focus->in ? WindowEventKind::focused : WindowEventKind::unfocused);
  send_window_event(core, event);
  return FALSE;
}

// The pointers are cleared before the handler is told, so code it calls sees a closed window, and
// a later drain_events finds no view to send to.
void on_destroy(GtkWidget*, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  core.window = nullptr;
  core.view = nullptr;
  WindowEvent event(WindowEventKind::destroyed);
  send_window_event(core, event);
  // gtk_main_quit may only be called while a main loop runs; App::run clears the flag before it
  // destroys a leftover window itself.
  if (core.loop_running) gtk_main_quit();
}

// Registers the scheme once per process, since WebKit takes a scheme only once per context.
// `current` is set on each call, so when a second Core is built, requests are answered from its
// assets.
void register_scheme_once(Core& core) {
  // The scheme handler is per web context; the default context lives as long as the process.
  static bool registered = false;
  static Core* current = nullptr;
  current = &core;
  if (registered) return;
  registered = true;
  WebKitWebContext* web = webkit_web_context_get_default();
  // One page that never navigates: nothing to gain from keeping loaded resources or earlier pages.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      web, kScheme,
      [](WebKitURISchemeRequest* request, gpointer) {
        if (current) on_scheme_request(request, current);
      },
      nullptr, nullptr);
  // As a secure scheme the page counts as a secure context, as an https page does; as a
  // CORS-enabled one it may be the target of cross-origin requests.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void create_window(Core& core) {
  const auto& config = core.context.config;
  const auto& wc = config.window;
  if (wc.dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  if (!core.context.default_icon_rgba.empty()) {
    int size = core.context.default_icon_size;
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    int stride = gdk_pixbuf_get_rowstride(icon);
    guchar* pixels = gdk_pixbuf_get_pixels(icon);
    for (int y = 0; y < size; ++y) {
      // Copied row by row because a pixbuf may pad its rows, while the source is packed at four
      // bytes a pixel. With size 32, row 2 starts at byte 2 * 32 * 4 = 256 in the source but at 2
      // * stride in the pixbuf. The source must hold size * size * 4 bytes.
      std::memcpy(pixels + y * stride, core.context.default_icon_rgba.data() + y * size * 4,
                  static_cast<std::size_t>(size) * 4);
    }
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  // The scheme must be known before App::run loads the first address that uses it.
  register_scheme_once(core);

  core.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(core.window);
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_default_size(window, wc.width, wc.height);
  gtk_window_set_resizable(window, wc.resizable);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The style rule below selects the window by this name; change both together.
  gtk_widget_set_name(core.window, "varn-main");

  char css[96];
  // The window and, further down, the view get the same colour, so the area looks alike before the
  // page paints. A background of 16, 32, 48, 255 becomes #102030 here and 16/255, 32/255, 48/255,
  // 1.0 for the view.
  std::snprintf(css, sizeof css, "#varn-main { background-color: #%02x%02x%02x; }", wc.background[0], wc.background[1],
                wc.background[2]);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(core.window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  core.content = webkit_user_content_manager_new();
  // The handler exists in kChannelWorld only, so the page's own scripts cannot post to it
  // directly; they reach it through the script added below.
  webkit_user_content_manager_register_script_message_handler_with_reply(core.content, kChannelHandler, kChannelWorld);
  // The part after "::" is the handler's name, so messages arrive here only if it equals
  // kChannelHandler.
  g_signal_connect(core.content, "script-message-with-reply-received::varn", G_CALLBACK(on_script_message), &core);
  std::string origin_pattern = std::string(kOrigin) + "/*";
  std::vector<const char*> allow{origin_pattern.c_str()};
  // Declared outside the `if` because `allow` keeps bare pointers into both pattern strings, which
  // must live until the script has been created. The list ends with a null pointer.
  std::string dev_pattern;
  if (config.dev_url) {
    dev_pattern = *config.dev_url + "*";
    allow.push_back(dev_pattern.c_str());
  }
  allow.push_back(nullptr);
  // Injected at document start, before the page's own scripts run, so the channel is there when
  // they first need it. Frames inside the page do not get it.
  WebKitUserScript* script = webkit_user_script_new_for_world(kChannelScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                              kChannelWorld, allow.data(), nullptr);
  webkit_user_content_manager_add_script(core.content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // The page is flat 2-D text and boxes: painting it on the CPU draws the same pixels without a
  // GL compositor in the web process, which held most of its idle memory.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  core.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                           "user-content-manager", core.content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(core.content);  // the view holds it

  GdkRGBA background{wc.background[0] / 255.0, wc.background[1] / 255.0, wc.background[2] / 255.0,
                     wc.background[3] / 255.0};
  webkit_web_view_set_background_color(core.view, &background);

  g_signal_connect(core.view, "decide-policy", G_CALLBACK(on_decide_policy), &core);
  g_signal_connect(core.view, "create", G_CALLBACK(on_create), &core);
  g_signal_connect(core.view, "permission-request", G_CALLBACK(on_permission_request), &core);
  g_signal_connect(core.view, "load-changed", G_CALLBACK(on_load_changed), &core);
  g_signal_connect(core.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &core);
  // Files dropped onto the window are taken by the shell and go nowhere: the page has no drop target.
  gtk_drag_dest_unset(GTK_WIDGET(core.view));

  gtk_container_add(GTK_CONTAINER(core.window), GTK_WIDGET(core.view));
  g_signal_connect(core.window, "delete-event", G_CALLBACK(on_delete_event), &core);
  g_signal_connect(core.window, "focus-in-event", G_CALLBACK(on_focus), &core);
  g_signal_connect(core.window, "focus-out-event", G_CALLBACK(on_focus), &core);
  g_signal_connect(core.window, "destroy", G_CALLBACK(on_destroy), &core);
}

}  // namespace
}  // namespace detail

// ---- Reply ---------------------------------------------------------------------------------

bool Reply::resolve(Json value) const { return state_ && state_->settle(detail::envelope_ok(value)); }

// False when the call was settled before or the Reply is empty.
bool Reply::reject(Json error) const { return state_ && state_->settle(detail::envelope_error(error)); }

// An empty Reply counts as settled, since there is no call left to answer.
bool Reply::settled() const { return !state_ || state_->settled.load(); }

// ---- AppHandle -----------------------------------------------------------------------------

bool AppHandle::emit(std::string_view event, const Json& payload) const {
  if (!core_) return false;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->alive) return false;
  }
  // Only a push onto an idle queue posts a drain. Of three events emitted before the loop turns,
  // the first posts it and the other two just join the queue; that one drain then takes all three.
  if (core_->events.push(event, payload)) {
    auto core = core_;
    return core_->post([core] { core->drain_events(); });
  }
  return true;
}

bool AppHandle::emit_droppable(std::string_view event, const Json& payload, std::string_view lag_event) const {
  if (!core_) return false;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->alive) return false;
  }
  // Wakes the loop by the same rule as emit; only what the queue may drop differs.
  if (core_->events.push_droppable(event, payload, lag_event)) {
    auto core = core_;
    return core_->post([core] { core->drain_events(); });
  }
  return true;
}

void AppHandle::exit(int code) const {
  if (!core_) return;
  auto core = core_;
  // The window is touched on the loop's thread only, so the exit is posted. The code is stored
  // before the window is destroyed, because that ends the loop and App::run then returns it.
  core_->post([core, code] {
    core->exit_code = code;
    if (core->window) {
      gtk_widget_destroy(core->window);  // on_destroy ends the loop
    } else if (core->loop_running) {
      gtk_main_quit();
    }
  });
}

// Needs a handle with a core (see valid()). The reference lasts as long as the Core does.
const AppConfig& AppHandle::config() const { return core_->context.config; }

void AppHandle::post_to_ui(std::function<void()> task) const {
  if (core_) core_->post(std::move(task));
}

// Takes no lock: build fills the map before the first handle exists, and the lookups here only
// read it.
std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  if (!core_) return nullptr;
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

// ---- Builder and App -----------------------------------------------------------------------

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

// A second value of the same type replaces the first.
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

App Builder::build(Context context) {
  // Unlike gtk_init, which ends the process when there is no display, this returns false and
  // leaves the caller an error to handle.
  if (!gtk_init_check(nullptr, nullptr)) {
    throw ShellError("cannot open the display");
  }
  // Checked before the context is moved and a window exists. With a development address the page
  // comes from there, so the embedded assets may lack it.
  if (!context.config.dev_url && !context.assets.contains("/index.html")) {
    throw ShellError("the embedded page has no /index.html");
  }
  // Must be owned by a shared_ptr, as post and the weak references to the Core rely on it.
  auto core = std::make_shared<detail::Core>();
  core->context = std::move(context);
  // The state and the hooks are moved out of the builder, so a second build would start without
  // them.
  core->states = std::move(parts_->states);
  core->setup = std::move(parts_->setup);
  core->window_events = std::move(parts_->window_events);
  core->commands = std::move(parts_->commands);
  core->dialogs = parts_->dialogs;
  core->dialog_answered = std::move(parts_->dialog_answered);
  // Comes last, because the signals connected here reach the hooks and settings through the Core.
  detail::create_window(*core);
  return App(core);
}

App::App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
// Handles may keep the Core alive after this; clearing `alive` makes their later emits and posts
// fail instead of queueing work for a loop that is gone. A moved-from App has no core and does
// nothing.
App::~App() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->alive = false;
}

AppHandle App::handle() const { return AppHandle(core_); }

int App::run() {
  auto& core = *core_;
  if (!core.window) return core.exit_code;
  gtk_widget_show_all(core.window);
  webkit_web_view_load_uri(core.view, core.page_url().c_str());
  // Posted rather than called, so the hook runs inside the loop, where an exit it asks for can
  // take effect. The task holds the Core, which keeps the captured reference valid.
  if (core.setup) {
    auto hook = core.setup;
    core.post([&core, hook] {
      auto handle = core.handle();
      hook(handle);
    });
  }
  core.loop_running = true;
  gtk_main();
  core.loop_running = false;
  {
    // Set before a leftover window is destroyed, so a handler told of the destruction can no
    // longer queue events or tasks.
    std::lock_guard lock(core.mutex);
    core.alive = false;
  }
  // Still set only when the loop ended without the window being destroyed; normally on_destroy has
  // cleared it.
  if (core.window) {
    GtkWidget* window = std::exchange(core.window, nullptr);
    gtk_widget_destroy(window);
  }
  return core.exit_code;
}

// handle_call looks up each "plugin:" name here, so a new shell command is refused until it has a
// grant. Each grant holds for the given window label only.
PermissionTable page_permissions(std::string_view window_label) {
  std::string window(window_label);
  return PermissionTable({{"plugin:dialog|open", window},
                          {"plugin:dialog|save", window},
                          {"plugin:event|listen", window},
                          {"plugin:event|unlisten", window}});
}

// ---- testing hooks -------------------------------------------------------------------------

namespace testing {

void run_in_page(const AppHandle& app, const std::string& body, std::function<void(bool ok, std::string result)> done) {
  auto* core = app.core().get();
  if (!core || !core->view) {
    done(false, "no page");
    return;
  }
  // Moved to the heap because the result arrives after this function has returned; the callback
  // takes ownership and frees it after the one call.
  auto* callback = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      core->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool, std::string)>> finish(
            static_cast<std::function<void(bool, std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                &error);
        // No value means the script threw, its promise was rejected or the call itself failed; the
        // error's message becomes the result.
        if (!value) {
          std::string message = error ? error->message : "no result";
          if (error) g_error_free(error);
          (*finish)(false, message);
          return;
        }
        // An undefined result, or one with no JSON form, is reported as the text "null", so `done`
        // gets JSON text whenever `ok` is true.
        std::string text = "null";
        if (!jsc_value_is_undefined(value)) {
          char* json = jsc_value_to_json(value, 0);
          if (json) text = json;
          g_free(json);
        }
        g_object_unref(value);
        (*finish)(true, text);
      },
      callback);
}

void when_page_loaded(const AppHandle& app, std::function<void()> then) {
  auto* core = app.core().get();
  if (!core) return;
  if (core->page_loaded) {
    then();
  } else {
    core->load_waiters.push_back(std::move(then));
  }
}

void request_close(const AppHandle& app) {
  auto* core = app.core().get();
  // Takes the same route as the close button, through on_delete_event; gtk_widget_destroy would
  // skip the veto.
  if (core && core->window) gtk_window_close(GTK_WINDOW(core->window));
}

bool window_open(const AppHandle& app) {
  auto* core = app.core().get();
  return core && core->window;
}

std::pair<int, int> window_size(const AppHandle& app) {
  auto* core = app.core().get();
  // With no window the size is reported as 0 by 0.
  if (!core || !core->window) return {0, 0};
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(core->window), &width, &height);
  return {width, height};
}

void resize_window(const AppHandle& app, int width, int height) {
  auto* core = app.core().get();
  if (core && core->window) gtk_window_resize(GTK_WINDOW(core->window), width, height);
}

}  // namespace testing

}  // namespace varn::shell
