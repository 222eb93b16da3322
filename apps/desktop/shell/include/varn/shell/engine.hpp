// The seam between the shell's engine-neutral core (the channel: envelopes, the permission
// check, listeners, the ordered event queue) and the window toolkit and web view under it.
// An `Engine` is what the core asks of the window; a `Channel` is how the engine tells the
// core what the window and the page did. The core holds one engine; WebKitGTK is the one the
// application builds on (Builder::build(Context), src/engines/webkitgtk/), and tests give the
// core one of their own. Each engine keeps its files in a folder of its own under src/engines/.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "varn/shell/context.hpp"

namespace varn::shell {

namespace detail {
struct Core;
}  // namespace detail

// A native open or save dialog, its arguments already checked.
struct PathRequest {
  bool save = false;
  std::string title;                                                      // empty: the toolkit's own
  std::string default_path;                                               // empty: none
  bool directory = false;                                                 // open only
  bool multiple = false;                                                  // open only
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions ("*": any)
};

// What the engine tells the core. Every call on the event loop's thread.
class Channel {
 public:
  explicit Channel(detail::Core& core) : core_(&core) {}

  const Context& context() const;
  // The address the window loads.
  std::string page_url() const;
  // Whether `uri` is the application's own page; navigation anywhere else is refused.
  bool allowed_uri(std::string_view uri) const;

  // Whether a message from the page at `uri` is heard at all (a refusal is logged); the
  // engine refuses an unheard one its own way.
  bool hears(std::string_view uri) const;
  // Whether the engine may read the page's next call: false while kMaxCallsInFlight calls
  // have not been answered (request.hpp). The engine then leaves it unread, and reads on once
  // the core calls Engine::call_answered.
  bool room_for_call() const;
  // A message the page's script sent: its text, or nullopt when it was not text. `answer`
  // takes the reply envelope (JSON text) exactly once, on the loop thread, unless the
  // application is gone by then. It counts as a call in flight until then.
  void receive(std::optional<std::string> text, std::function<void(std::string envelope)> answer);

  // A new document replaced the page (its listeners and the batch it was taking are gone).
  void page_committed();
  // The page finished loading.
  void page_loaded(std::string_view uri);

  // The user asked to close the window; true when it is to stay open.
  bool close_requested();
  void focus_changed(bool focused);
  // The window is gone (the engine has let go of it).
  void window_gone();

 private:
  detail::Core* core_;
};

// What the core asks of the window. Every call on the event loop's thread but `post`.
class Engine {
 public:
  virtual ~Engine() = default;

  // Creates the window and its web view, reporting to `channel`. Throws ShellError.
  virtual void open(Channel channel) = 0;
  // From any thread: runs `task` on the loop's thread, soon and in order with other tasks.
  virtual void post(std::function<void()> task) = 0;
  // Shows the window, loads the page and runs the loop until `quit` or the window is gone.
  virtual void run(const std::string& url) = 0;
  // Closes the window if it is open, and ends the loop if it runs.
  virtual void quit() = 0;
  virtual bool window_open() const = 0;

  // Hands the page one batch of events: a line with the events' names as a JSON array, then
  // each event's payload, JSON text on one line, on a line of its own (the engine's script
  // posts them to the page as names and payload texts alternating, channel.md); `taken` once
  // the page has handled it or could not. False, with `taken` never called, when there is no
  // page to take it.
  virtual bool deliver(const std::string& batch, std::function<void()> taken) = 0;

  // An answer went to the page while the calls in flight were at their bound: the engine may
  // read the calls it held back while Channel::room_for_call says so.
  virtual void call_answered() {}

  // Shows a native dialog; `chosen` gets a path, a list of paths (multiple), or null.
  virtual void choose_paths(const PathRequest& request, std::function<void(nlohmann::ordered_json)> chosen) = 0;

  // For the window tests (testing.hpp).
  virtual void run_script(const std::string& body, std::function<void(bool ok, std::string result)> done) = 0;
  virtual void add_script(const std::string& source) = 0;
  virtual void request_close() = 0;
  virtual std::pair<int, int> window_size() const = 0;
  virtual void resize_window(int width, int height) = 0;
};

}  // namespace varn::shell
