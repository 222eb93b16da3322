// The engine on GTK3 and WebKitGTK 4.1: one top-level window holding one web view, the app
// scheme, the channel script in its own world, the page's policy and native dialogs.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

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
  void request_close() override;
  std::pair<int, int> window_size() const override;
  void resize_window(int width, int height) override;

  // Signal handlers' way in (engine_webkitgtk.cpp).
  Channel& channel() { return *channel_; }
  WebKitWebView* view() const { return view_; }
  void forget_window();
  bool loop_running() const { return loop_running_; }

 private:
  std::optional<Channel> channel_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loop_running_ = false;
};

}  // namespace varn::shell::detail
