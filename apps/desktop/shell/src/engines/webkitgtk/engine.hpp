// The engine on GTK3 and WebKitGTK 4.1: one top-level window holding one web view, the app
// scheme, the channel script in its own world, the page's policy and native dialogs.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn/shell/engine.hpp"

namespace varn::shell::detail {

class WebKitGtkEngine final : public Engine {
 public:
  // Opens the display. Throws ShellError.
  WebKitGtkEngine();

  void open(Channel channel) override;
  void post(std::function<void()> task) override;
  void run(const std::string& url) override;
  void quit() override;
  bool window_open() const override { return window_ != nullptr; }
  bool deliver(const std::string& batch, std::function<void()> taken) override;
  void choose_paths(const PathRequest& request, std::function<void(nlohmann::ordered_json)> chosen) override;
  void run_script(const std::string& body, std::function<void(bool ok, std::string result)> done) override;
  void add_script(const std::string& source) override;
  void request_close() override;
  std::pair<int, int> window_size() const override;
  void resize_window(int width, int height) override;
  void call_answered() override;

  // Signal handlers' way in (engine.cpp).
  Channel& channel() { return *channel_; }
  WebKitWebView* view() const { return view_; }
  void forget_window();
  bool loop_running() const { return loop_running_; }
  // A request to the app scheme: one of the page's files, or the channel's.
  void scheme_request(WebKitURISchemeRequest* request);
  // The document is gone, or its web process: its requests went with it.
  void page_gone();

 private:
  void events_asked(WebKitURISchemeRequest* request);
  // A request to the channel: read, checked for the key and handed to the core.
  void channel_request(WebKitURISchemeRequest* request, std::string_view path);

  std::optional<Channel> channel_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // the view's
  bool loop_running_ = false;

  // What the channel's script must send before each message; new for every run.
  std::string channel_key_;
  // Headers every channel answer carries: the dev server's origin may read them.
  std::vector<std::pair<const char*, std::string>> cross_origin_;
  // The page's request for events, held until there is a batch to answer it with.
  WebKitURISchemeRequest* events_request_ = nullptr;
  // A batch waiting for the page to ask, and what to call once the page has taken it.
  std::optional<std::pair<std::string, std::function<void()>>> queued_;
  // Called when the page asks again: it has taken the batch it was given.
  std::function<void()> given_;
  // The page's calls beyond the calls in flight, unread until an answer makes room, in order.
  std::deque<WebKitURISchemeRequest*> held_calls_;
};

}  // namespace varn::shell::detail
