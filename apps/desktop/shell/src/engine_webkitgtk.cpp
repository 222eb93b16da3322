/*
 * Runs the shell's window on GTK: open builds a top-level window around a web view, run shows it,
 * loads the page and blocks in gtk_main, and quit destroys the window or ends the loop. Signals
 * arrive in free functions that get the engine as their data pointer and pass the news to its
 * Channel. Towards the page, deliver and run_script start asynchronous JavaScript calls and hand
 * each callback a heap record to own. window_ and view_ are cleared together when the window is
 * destroyed, and the methods called after open test one of them before they touch a widget.
 */
#include "engine_webkitgtk.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "channel_script.hpp"
#include "core.hpp"
#include "varn/log/log.hpp"

namespace varn::shell {

namespace detail {

namespace {

constexpr const char* kTarget = "varn_shell";

// G_SOURCE_REMOVE makes the task run once. GLib then calls free_posted on the same pointer, so
// deleting it here would free it twice.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// Also called when the source is removed without having run, so what the task captured is released
// either way.
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The cast is unchecked: data has to be the WebKitGtkEngine pointer itself, as open passes it when
// connecting the signals.
WebKitGtkEngine& engine_of(gpointer data) { return *static_cast<WebKitGtkEngine*>(data); }

// ---- command channel -------------------------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& engine = engine_of(data);
  const char* uri = engine.view() ? webkit_web_view_get_uri(engine.view()) : nullptr;
  // The view's current address decides whether a message is heard; no view or no address counts as
  // an empty one. The refusal is sent as an error, since the script's promise would stay pending
  // without an answer.
  if (!engine.channel().hears(uri ? uri : "")) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  // Stays without a value for anything but a string, so receive can tell a wrong type from an
  // empty string.
  std::optional<std::string> text;
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  // Both references are released once the answer is given; they stay with an application
  // that is gone before answering, as nothing can take the answer then.
  auto* held = webkit_script_message_reply_ref(reply);
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // The answer may come long after this handler has returned. The closure holds raw pointers and
  // gives up their references, so it may run once at most: a second run would use released
  // objects.
  engine.channel().receive(std::move(text), [held, context](std::string envelope) {
    JSCValue* answer = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(held, answer);
    g_object_unref(answer);
    webkit_script_message_reply_unref(held);
    g_object_unref(context);
  });
  return TRUE;
}

// ---- application scheme ----------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, WebKitGtkEngine& engine) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto& context = engine.channel().context();
  auto response = serve_asset(context.assets, context.config.security_policy, path ? path : "");
  // A missing asset fails the load with a GIO error instead of sending a page with status 404.
  if (response.status == 404) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto size = static_cast<gint64>(response.body.size());
  // g_bytes_new copies the body, so WebKit can go on reading the stream after response has gone
  // out of scope. Each object below holds a reference to the one before, which is why the local
  // ones are dropped at once.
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
  auto& engine = engine_of(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    varn::log::warn(kTarget, "refused to open a new window");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // This also sees the load that run starts, so the application page's own address has to pass
  // allowed_uri too.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !engine.channel().allowed_uri(uri)) {
      varn::log::warn(kTarget, "refused navigation away from the application page", {{"uri", uri ? uri : ""}});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves the decision to WebKit's default, which goes ahead. Allowed navigations and
  // response decisions end here.
  return FALSE;
}

// WebKit asks here for a view to hold the new window; with null, none is opened.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  varn::log::warn(kTarget, "refused to open a new window");
  return nullptr;
}

// Denies without looking at the kind of request, be it location, camera or notifications. TRUE
// tells WebKit that the request has been dealt with.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Within a load, committed comes before finished, so the channel hears page_committed first.
// WebKit reports finished after a failed load as well, so page_loaded is given the address and not
// just the fact.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& engine = engine_of(data);
  if (event == WEBKIT_LOAD_COMMITTED) engine.channel().page_committed();
  if (event == WEBKIT_LOAD_FINISHED) {
    const char* uri = webkit_web_view_get_uri(view);
    engine.channel().page_loaded(uri ? uri : "");
  }
}

// Only logs: the window stays open and the loop goes on. Ends other than a crash, such as passing
// the memory limit, are logged as "other".
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  varn::log::error(kTarget, "the page's web process ended",
                   {{"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "other"}});
}

// ---- window ----------------------------------------------------------------------------

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  // TRUE stops GTK's default handling, which would destroy the window, so a true close_requested
  // keeps it open.
  return engine_of(data).channel().close_requested() ? TRUE : FALSE;
}

// Serves both focus signals; focus->in is nonzero when focus is gained. FALSE lets GTK do its own
// focus handling afterwards.
gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  engine_of(data).channel().focus_changed(focus->in);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& engine = engine_of(data);
  // The pointers go first, so whatever window_gone sets off finds the window closed and does not
  // touch a dying widget. The loop is ended last, and only if it runs, as gtk_main_quit needs a
  // running loop.
  engine.forget_window();
  engine.channel().window_gone();
  if (engine.loop_running()) gtk_main_quit();
}

void register_scheme_once(WebKitGtkEngine& engine) {
  // The scheme handler is per web context; the default context lives as long as the process.
  static bool registered = false;
  static WebKitGtkEngine* current = nullptr;
  // Set before the early return: a later engine registers nothing again, but takes over the
  // requests of the one handler.
  current = &engine;
  if (registered) return;
  registered = true;
  WebKitWebContext* web = webkit_web_context_get_default();
  // One page that never navigates: nothing to gain from keeping loaded resources or earlier pages.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      web, kScheme,
      [](WebKitURISchemeRequest* request, gpointer) {
        if (current) on_scheme_request(request, *current);
      },
      nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Marked secure, the scheme's content is not treated as insecure by the page; marked
  // CORS-enabled, it can be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

// An empty buffer means no icon. Otherwise it must hold size × size × 4 bytes, which is not
// checked here.
void set_default_icon(const Context& context) {
  if (context.default_icon_rgba.empty()) return;
  int size = context.default_icon_size;
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  int stride = gdk_pixbuf_get_rowstride(icon);
  guchar* pixels = gdk_pixbuf_get_pixels(icon);
  // Copied row by row because a pixbuf may pad its rows. With size 16 a source row is 64 bytes, so
  // row 3 starts at byte 192 in the source but at 3 × stride in the pixbuf.
  for (int y = 0; y < size; ++y) {
    std::memcpy(pixels + y * stride, context.default_icon_rgba.data() + y * size * 4,
                static_cast<std::size_t>(size) * 4);
  }
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

// Carries deliver's callback through a C data pointer, which cannot hold a std::function itself.
// The completion callback deletes it.
struct Finish {
  std::function<void()> taken;
};

// The same for run_script, whose callback also takes a success flag and the result.
struct ScriptDone {
  std::function<void(bool, std::string)> done;
};

}  // namespace

WebKitGtkEngine::WebKitGtkEngine() {
  // The page's script is glue between the channel and the document, and spends its time in the
  // engine's own code (parsing answers, layout, painting): the script engine's interpreter runs
  // it as fast as the user can tell, without the JIT compilers' code and the machine code they
  // keep in every web process. WebKit reads this from the environment, which the web process
  // inherits; a value set by whoever started the program is kept.
  ::setenv("JSC_useJIT", "false", 0);
  // gtk_init would end the process when there is no display; the checking form lets the caller
  // handle a ShellError.
  if (!gtk_init_check(nullptr, nullptr)) {
    throw ShellError("cannot open the display");
  }
}

// Prepares everything but shows and loads nothing, which is left to run. The order matters:
// channel, scheme, view, then the signals on the view and window.
void WebKitGtkEngine::open(Channel channel) {
  // Stored first because the signal handlers and the scheme handler reach the channel through
  // channel_, and channel() does not check that it is set.
  channel_.emplace(channel);
  const auto& context = channel.context();
  const auto& config = context.config;
  const auto& wc = config.window;
  if (wc.dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  set_default_icon(context);

  register_scheme_once(*this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_default_size(window, wc.width, wc.height);
  gtk_window_set_resizable(window, wc.resizable);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(window_, "varn-main");

  char css[96];
  // The selector has to match the widget name set above. A background of 10, 16, 23 becomes
  // #0a1017; alpha is left out here and goes to the web view alone.
  std::snprintf(css, sizeof css, "#varn-main { background-color: #%02x%02x%02x; }", wc.background[0], wc.background[1],
                wc.background[2]);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Registered in the channel's own script world, so scripts in the page's world do not see the
  // handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannelHandler, kChannelWorld);
  // The part after "::" names the message handler and has to equal kChannelHandler, or no message
  // would arrive.
  g_signal_connect(content, "script-message-with-reply-received::varn", G_CALLBACK(on_script_message), this);
  std::string origin_pattern = std::string(kOrigin) + "/*";
  std::vector<const char*> allow{origin_pattern.c_str()};
  // Declared outside the branch because allow keeps only a pointer into it, which must stay valid
  // until the script has been created.
  std::string dev_pattern;
  if (config.dev_url) {
    dev_pattern = *config.dev_url + "*";
    allow.push_back(dev_pattern.c_str());
  }
  // WebKit finds the end of the list by this null.
  allow.push_back(nullptr);
  // Injected at document start, so the channel script is in place before the page's own scripts
  // run, and in the top frame only, so embedded frames do not get it.
  WebKitUserScript* script = webkit_user_script_new_for_world(kChannelScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                              kChannelWorld, allow.data(), nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // The page is flat 2-D text and boxes: painting it on the CPU draws the same pixels without a
  // GL compositor in the web process, which held most of its idle memory.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The page keeps nothing in the engine's storage: without it the network process sets up no
  // store for the page's origin.
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);

  // The context and content manager can be set only at construction. The context must be the
  // default one, where register_scheme_once put the scheme.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                       "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);  // the view holds it

  // GdkRGBA wants 0 to 1, so a channel of 51 becomes 0.2.
  GdkRGBA background{wc.background[0] / 255.0, wc.background[1] / 255.0, wc.background[2] / 255.0,
                     wc.background[3] / 255.0};
  webkit_web_view_set_background_color(view_, &background);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // Files dropped onto the window are taken by the shell and go nowhere: the page has no drop target.
  gtk_drag_dest_unset(GTK_WIDGET(view_));

  // The container takes over the view's floating reference. Destroying the window therefore
  // destroys the view too, which is why forget_window clears both pointers.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

// May be called from any thread: GLib queues the task and the loop's thread runs it later, even if
// post was called on that thread. The default priority keeps tasks from waiting behind idle work.
void WebKitGtkEngine::post(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)), free_posted);
}

// Blocks until the window is destroyed or quit ends the loop. A window destroyed beforehand makes
// it return at once.
void WebKitGtkEngine::run(const std::string& url) {
  if (!window_) return;
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, url.c_str());
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
}

// With a window, on_destroy does the quitting, so calling gtk_main_quit here as well would ask
// twice. Unlike request_close, this does not consult close_requested.
void WebKitGtkEngine::quit() {
  if (window_) {
    gtk_widget_destroy(window_);  // on_destroy ends the loop
  } else if (loop_running_) {
    gtk_main_quit();
  }
}

// Frees nothing: GTK is already destroying the widgets when on_destroy calls this.
void WebKitGtkEngine::forget_window() {
  window_ = nullptr;
  view_ = nullptr;
}

// On false, taken is dropped without being called, so the caller must look at the result. On true
// it is called later from the loop, even if the script failed.
bool WebKitGtkEngine::deliver(const std::string& batch, std::function<void()> taken) {
  if (!view_) return false;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  // The key becomes a variable named batch in the script body. The text must be valid UTF-8, which
  // GVariant strings require.
  g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(batch.c_str()));
  // WebKit leaves a floating argument floating: sunk and released here, or every batch the
  // page is sent would stay in memory.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(
      view_, kDeliverBody, -1, arguments, kChannelWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Owns the record from here on, so it is freed once taken has run.
        std::unique_ptr<Finish> finish(static_cast<Finish*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                &error);
        if (value) g_object_unref(value);
        if (error) {
          varn::log::debug(kTarget, "could not deliver events to the page", {{"error", error->message}});
          g_error_free(error);
        }
        finish->taken();
      },
      new Finish{std::move(taken)});
  g_variant_unref(arguments);
  return true;
}

// The body is that of an async function, so it needs a return to give a result: "return 1 + 1"
// reports "2". It runs in the page's own world, not the channel's. Without a view, done is called
// before this method returns; otherwise from the loop.
void WebKitGtkEngine::run_script(const std::string& body, std::function<void(bool ok, std::string result)> done) {
  if (!view_) {
    done(false, "no page");
    return;
  }
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptDone> finish(static_cast<ScriptDone*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                &error);
        // No value means that the script threw or could not run; the error's text is copied before
        // the error is freed.
        if (!value) {
          std::string message = error ? error->message : "no result";
          if (error) g_error_free(error);
          finish->done(false, message);
          return;
        }
        // Undefined has no JSON form, so a script without a return reports "null", as does a value
        // that cannot be converted.
        std::string text = "null";
        if (!jsc_value_is_undefined(value)) {
          char* json = jsc_value_to_json(value, 0);
          if (json) text = json;
          g_free(json);
        }
        g_object_unref(value);
        finish->done(true, text);
      },
      new ScriptDone{std::move(done)});
}

// Goes through delete-event like the user's close button, so on_delete_event can still keep the
// window open.
void WebKitGtkEngine::request_close() {
  if (window_) gtk_window_close(GTK_WINDOW(window_));
}

std::pair<int, int> WebKitGtkEngine::window_size() const {
  if (!window_) return {0, 0};
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  return {width, height};
}

// Only a request to the window manager: window_size may still report the old size right
// afterwards.
void WebKitGtkEngine::resize_window(int width, int height) {
  if (window_) gtk_window_resize(GTK_WINDOW(window_), width, height);
}

}  // namespace detail

// Picks this engine for the general build. Its constructor runs first, so a missing display throws
// ShellError before that build begins.
App Builder::build(Context context) { return build(std::move(context), std::make_unique<detail::WebKitGtkEngine>()); }

}  // namespace varn::shell
