// The program as `varn` starts it (heap tuning, logging, settings, application state, background
// tasks, window shell and embedded page), with one addition: once the page has loaded it opens
// the first server of the page's recent list as the user does, by its own button, and waits for
// the server's dashboard. Prints "server open" then and stays idle until it is ended. The
// page-memory benchmark measures it for its "with a server open" figure.
#include <cstdio>
#include <memory>
#include <string>

#include "app/state.hpp"
#include "dispatch/commands.hpp"
#include "varn/diagnostics/logging.hpp"
#include "varn/platform/heap.hpp"
#include "varn/settings/store.hpp"
#include "varn/shell/app.hpp"
#include "varn/shell/context.hpp"
#include "varn/shell/embedded_page.hpp"
#include "varn/shell/testing.hpp"
#include "window_app.hpp"

namespace {

// Waits only on what the page shows: the recent entry, then the dashboard's Start button.
constexpr const char* kOpenFirstRecent = R"JS(
const until = async (test, ms) => {
  const end = Date.now() + ms;
  while (!test() && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
  return test();
};
const start = () => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Start");
if (!await until(() => document.querySelector(".recent-open"), 60000)) return "no recent server";
document.querySelector(".recent-open").click();
if (!await until(() => start() && !start().disabled, 60000)) return "no dashboard";
return "open";
)JS";

void opened(const varn::shell::AppHandle& app, bool ok, const std::string& result) {
  if (ok && result == "\"open\"") {
    std::printf("server open\n");
  } else {
    std::printf("could not open the server: %s\n", result.c_str());
    app.exit(1);
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  using namespace varn::desktop;
  varn::platform::tune_heap();
  auto log_dir = varn::diagnostics::init_logging();

  varn::shell::Builder builder;
  builder.dialogs();
  auto context = varn::shell::generate_context(varn::shell::AssetTable(varn::shell::embedded_page()));
  AppState::Options options;
  options.outside.updates.configuration = varn::json::Value{{"plugins", context.config.plugins}};
  auto state = std::make_shared<AppState>(log_dir, varn::settings::load_settings(), std::move(options));
  builder.manage(state);
  builder.setup([](varn::shell::AppHandle& app) {
    setup_app(app);
    varn::shell::testing::when_page_loaded(app, [app] {
      varn::shell::testing::run_in_page(app, kOpenFirstRecent,
                                        [app](bool ok, const std::string& result) { opened(app, ok, result); });
    });
  });
  builder.on_window_event(handle_window_event);
  builder.on_dialog_answer(record_dialog_answer);
  builder.invoke_handler(command_handler(std::make_shared<const CommandTable>(build_command_table())));
  auto app = builder.build(std::move(context));
  auto notices = std::make_shared<WindowAppHandle>(app.handle());
  state->set_notice_emitter(notices.get());
  return app.run();
}
