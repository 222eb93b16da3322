#include "engines/webkitgtk/engine.hpp"

#include <libdeflate.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "core.hpp"
#include "engines/webkitgtk/channel_script.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/own_environment.hpp"
#include "varn/shell/request.hpp"

namespace varn::shell {

namespace detail {

namespace {

constexpr const char* kTarget = "varn_shell";

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

WebKitGtkEngine& engine_of(gpointer data) { return *static_cast<WebKitGtkEngine*>(data); }

// ---- app scheme: the page's files and the channel ---------------------------------------

// Finishes `request` with `body`.
void respond(WebKitURISchemeRequest* request, guint status, const std::string& content_type, std::string_view body,
             const std::vector<std::pair<const char*, std::string>>& headers = {}) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(reply, status, nullptr);
  webkit_uri_scheme_response_set_content_type(reply, content_type.c_str());
  SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(fields, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(fields, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(reply, fields);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
}

// Channel answers from this length on go gzip-packed: the engine hands a response to the page
// 8 KiB at a time, each piece a message between processes, and the listing of a large folder is
// megabytes of JSON that packs to a tenth of that.
constexpr std::size_t kPackFrom = 64 * 1024;

// `text` as gzip at the fastest level; nullopt without a compressor.
std::optional<std::string> gzip_of(std::string_view text) {
  struct Free {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  std::unique_ptr<libdeflate_compressor, Free> compressor(libdeflate_alloc_compressor(1));
  if (!compressor) return std::nullopt;
  // Room for the worst case, left uninitialised: only the pages written become memory.
  const std::size_t bound = libdeflate_gzip_compress_bound(compressor.get(), text.size());
  std::unique_ptr<char[]> packed(new char[bound]);
  const std::size_t size = libdeflate_gzip_compress(compressor.get(), text.data(), text.size(), packed.get(), bound);
  if (size == 0) return std::nullopt;
  return std::string(packed.get(), size);
}

// Finishes a channel request with its JSON answer, packed when long (the script unpacks it).
void answer(WebKitURISchemeRequest* request, std::string_view text,
            const std::vector<std::pair<const char*, std::string>>& headers) {
  if (text.size() >= kPackFrom) {
    if (auto packed = gzip_of(text)) return respond(request, 200, "application/gzip", *packed, headers);
  }
  respond(request, 200, "application/json", text, headers);
}

void serve_file(WebKitURISchemeRequest* request, std::string_view path, const Context& context) {
  auto response = serve_asset(context.assets, context.config.security_policy, path);
  if (response.status == 404) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::vector<std::pair<const char*, std::string>> headers;
  if (response.content_security_policy)
    headers.emplace_back("Content-Security-Policy", *response.content_security_policy);
  respond(request, 200, response.content_type, response.body, headers);
}

// The request's body, read no further than `limit` bytes and one more; nullopt when it cannot be
// read. The page's script sends text, which the engine holds in memory.
std::optional<std::string> body_of(WebKitURISchemeRequest* request, std::size_t limit) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return std::string();
  std::string body;
  char buffer[64 * 1024];
  bool failed = false;
  while (body.size() <= limit) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n < 0) failed = true;
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  if (failed) return std::nullopt;
  return body;
}

// 128 bits from the system's random source, as hexadecimal digits.
std::string new_channel_key() {
  std::random_device source;
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
    key += part;
  }
  return key;
}

// "http://localhost:5173" of "http://localhost:5173/index.html".
std::string origin_of(const std::string& url) {
  auto host = url.find("://");
  if (host == std::string::npos) return url;
  return url.substr(0, url.find('/', host + 3));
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
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  varn::log::warn(kTarget, "refused to open a new window");
  return nullptr;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& engine = engine_of(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    engine.channel().page_committed();
    engine.page_gone();
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    const char* uri = webkit_web_view_get_uri(view);
    engine.channel().page_loaded(uri ? uri : "");
  }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  varn::log::error(kTarget, "the page's web process ended",
                   {{"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "other"}});
  engine_of(data).page_gone();
}

// ---- window ----------------------------------------------------------------------------

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  return engine_of(data).channel().close_requested() ? TRUE : FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  engine_of(data).channel().focus_changed(focus->in);
  return FALSE;
}

// X keyboards send Shift+Tab as the key ISO_Left_Tab, which the web view reports to the page as
// an unnamed key and does not move focus back for. It goes on as what it is: Tab, Shift held.
gboolean on_key(GtkWidget*, GdkEventKey* key, gpointer) {
  if (key->keyval == GDK_KEY_ISO_Left_Tab) key->keyval = GDK_KEY_Tab;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& engine = engine_of(data);
  engine.forget_window();
  engine.channel().window_gone();
  if (engine.loop_running()) gtk_main_quit();
}

void register_scheme_once(WebKitGtkEngine& engine) {
  // The scheme handler is per web context; the default context lives as long as the process.
  static bool registered = false;
  static WebKitGtkEngine* current = nullptr;
  current = &engine;
  if (registered) return;
  registered = true;
  WebKitWebContext* web = webkit_web_context_get_default();
  // One page that never navigates: nothing to gain from keeping loaded resources or earlier pages.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      web, kScheme,
      [](WebKitURISchemeRequest* request, gpointer) {
        if (current) current->scheme_request(request);
      },
      nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void set_default_icon(const Context& context) {
  if (context.default_icon_rgba.empty()) return;
  int size = context.default_icon_size;
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  int stride = gdk_pixbuf_get_rowstride(icon);
  guchar* pixels = gdk_pixbuf_get_pixels(icon);
  for (int y = 0; y < size; ++y) {
    std::memcpy(pixels + y * stride, context.default_icon_rgba.data() + y * size * 4,
                static_cast<std::size_t>(size) * 4);
  }
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

struct ScriptDone {
  std::function<void(bool, std::string)> done;
};

}  // namespace

WebKitGtkEngine::WebKitGtkEngine() {
  // The page's script is glue between the channel and the document, and spends its time in the
  // engine's own code (parsing answers, layout, painting): the script engine's interpreter runs
  // it as fast as the user can tell, without the JIT compilers' code and the machine code they
  // keep in every web process. WebKit reads this from the environment, which the web process
  // inherits; a value set by whoever started the program is kept, and the programs VARN starts
  // (the server's Java among them) never see ours.
  platform::set_own_environment_variable("JSC_useJIT", "false");
  // Its heap is a few megabytes, which one collector thread marks in a moment; every further
  // marker is a thread of the web process with its own stack and allocation caches.
  platform::set_own_environment_variable("JSC_numberOfGCMarkers", "1");
  if (!gtk_init_check(nullptr, nullptr)) {
    throw ShellError("cannot open the display");
  }
}

void WebKitGtkEngine::open(Channel channel) {
  channel_.emplace(channel);
  const auto& context = channel.context();
  const auto& config = context.config;
  channel_key_ = new_channel_key();
  if (config.dev_url) cross_origin_ = {{"Access-Control-Allow-Origin", origin_of(*config.dev_url)}};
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
  std::snprintf(css, sizeof css, "#varn-main { background-color: #%02x%02x%02x; }", wc.background[0], wc.background[1],
                wc.background[2]);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  content_ = content;
  std::string origin_pattern = std::string(kOrigin) + "/*";
  std::vector<const char*> allow{origin_pattern.c_str()};
  std::string dev_pattern;
  if (config.dev_url) {
    dev_pattern = *config.dev_url + "*";
    allow.push_back(dev_pattern.c_str());
  }
  allow.push_back(nullptr);
  std::string channel_script = kChannelScript;
  channel_script.replace(channel_script.find(kChannelKeyMark), kChannelKeyMark.size(), channel_key_);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      channel_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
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

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                       "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);  // the view holds it

  GdkRGBA background{wc.background[0] / 255.0, wc.background[1] / 255.0, wc.background[2] / 255.0,
                     wc.background[3] / 255.0};
  webkit_web_view_set_background_color(view_, &background);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(view_, "key-release-event", G_CALLBACK(on_key), nullptr);
  // Files dropped onto the window are taken by the shell and go nowhere: the page has no drop target.
  gtk_drag_dest_unset(GTK_WIDGET(view_));

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

void WebKitGtkEngine::post(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)), free_posted);
}

void WebKitGtkEngine::run(const std::string& url) {
  if (!window_) return;
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, url.c_str());
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
}

void WebKitGtkEngine::quit() {
  if (window_) {
    gtk_widget_destroy(window_);  // on_destroy ends the loop
  } else if (loop_running_) {
    gtk_main_quit();
  }
}

void WebKitGtkEngine::forget_window() {
  window_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
  page_gone();
}

bool WebKitGtkEngine::deliver(const std::string& batch, std::function<void()> taken) {
  if (!view_) return false;
  if (events_request_) {
    answer(events_request_, batch, cross_origin_);
    g_object_unref(std::exchange(events_request_, nullptr));
    given_ = std::move(taken);
  } else {
    queued_.emplace(batch, std::move(taken));
  }
  return true;
}

void WebKitGtkEngine::scheme_request(WebKitURISchemeRequest* request) {
  const char* path_text = webkit_uri_scheme_request_get_path(request);
  std::string_view path = path_text ? path_text : "";
  if (path.substr(0, kChannelPath.size()) != kChannelPath) {
    serve_file(request, path, channel().context());
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const bool known = path == kCallPath || path == kEventsPath;
  if (!known || !method || std::string_view(method) != "POST") {
    respond(request, 404, "text/plain", "not found", cross_origin_);
    return;
  }
  // Calls in flight are bounded: a call beyond them stays unread, in order, until an answer
  // makes room.
  if (path == kCallPath && (!held_calls_.empty() || !channel().room_for_call())) {
    held_calls_.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    return;
  }
  channel_request(request, path);
}

void WebKitGtkEngine::call_answered() {
  while (!held_calls_.empty() && channel().room_for_call()) {
    WebKitURISchemeRequest* request = held_calls_.front();
    held_calls_.pop_front();
    channel_request(request, kCallPath);
    g_object_unref(request);
  }
}

void WebKitGtkEngine::channel_request(WebKitURISchemeRequest* request, std::string_view path) {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  auto body = body_of(request, channel_key_.size() + 1 + kMaxRequestBytes);
  // The page's own main world and its frames have no key: only the channel's script is heard.
  const bool keyed = body && body->size() > channel_key_.size() &&
                     body->compare(0, channel_key_.size(), channel_key_) == 0 && (*body)[channel_key_.size()] == '\n';
  if (!keyed || !channel().hears(uri ? uri : "")) {
    if (!keyed) varn::log::warn(kTarget, "refused a channel request without the channel's key");
    respond(request, 403, "text/plain", "refused", cross_origin_);
    return;
  }
  if (path == kEventsPath) {
    events_asked(request);
    return;
  }
  std::string text = body->substr(channel_key_.size() + 1);
  // The reference is released once the answer is given; it stays with an application that is
  // gone before answering, as nothing can take the answer then.
  g_object_ref(request);
  channel().receive(std::move(text), [request, headers = cross_origin_](std::string envelope) {
    answer(request, envelope, headers);
    g_object_unref(request);
  });
}

void WebKitGtkEngine::events_asked(WebKitURISchemeRequest* request) {
  // A new request means the page has taken the batch before it.
  auto taken = std::exchange(given_, nullptr);
  if (events_request_) g_object_unref(std::exchange(events_request_, nullptr));
  if (queued_) {
    auto [batch, queued_taken] = std::move(*std::exchange(queued_, std::nullopt));
    answer(request, batch, cross_origin_);
    given_ = std::move(queued_taken);
  } else {
    g_object_ref(request);
    events_request_ = request;
  }
  // Last: the core may hand over the next batch at once, and the request waits for it now.
  if (taken) taken();
}

void WebKitGtkEngine::page_gone() {
  // The document's requests went with it; a batch it was given or waiting for it could not be taken.
  if (events_request_) g_object_unref(std::exchange(events_request_, nullptr));
  auto given = std::exchange(given_, nullptr);
  auto queued = std::exchange(queued_, std::nullopt);
  if (given) given();
  if (queued) queued->second();
  // Calls held back for room stay: the page made them before it went, and each is carried out
  // as it would have been had there been room, its answer going nowhere.
}

void WebKitGtkEngine::add_script(const std::string& source) {
  if (!content_) return;
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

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
        if (!value) {
          std::string message = error ? error->message : "no result";
          if (error) g_error_free(error);
          finish->done(false, message);
          return;
        }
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

void WebKitGtkEngine::request_close() {
  if (window_) gtk_window_close(GTK_WINDOW(window_));
}

std::pair<int, int> WebKitGtkEngine::window_size() const {
  if (!window_) return {0, 0};
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  return {width, height};
}

void WebKitGtkEngine::resize_window(int width, int height) {
  if (window_) gtk_window_resize(GTK_WINDOW(window_), width, height);
}

}  // namespace detail

Shell Builder::build(Context context) { return build(std::move(context), std::make_unique<detail::WebKitGtkEngine>()); }

}  // namespace varn::shell
