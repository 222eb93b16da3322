// The program as `varn` starts it (heap tuning, logging, settings, application state, background
// tasks, window shell and embedded page), with one addition: once the page has loaded it opens
// the first server of the page's recent list as the user does, by its own button, and waits for
// the server's dashboard. Prints "server open" then and stays idle until it is ended. The
// page-memory benchmark measures it for its "with a server open" figure. The driving script is
// one of the page's own and reports through the page's channel, so this process runs no script
// engine that varn would not.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/state.hpp"
#include "dispatch/commands.hpp"
#include "varn/diagnostics/logging.hpp"
#include "varn/platform/heap.hpp"
#include "varn/settings/store.hpp"
#include "varn/shell/context.hpp"
#include "varn/shell/embedded_page.hpp"
#include "varn/shell/shell.hpp"
#include "varn/shell/testing.hpp"
#include "window_app.hpp"

namespace {

// The command the driving script reports with (its "@REPORT@"); no command of varn's has the name.
constexpr std::string_view kReport = "bench_opened";

// Waits only on what the page shows: the recent entry, then the dashboard's Start button.
constexpr const char* kOpenFirstRecent = R"JS((async () => {
const until = async (test, ms) => {
  const end = Date.now() + ms;
  while (!test() && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
  return test();
};
const start = () => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Start");
const open = async () => {
  if (!await until(() => document.querySelector(".recent-open"), 60000)) return "no recent server";
  document.querySelector(".recent-open").click();
  if (!await until(() => start() && !start().disabled, 60000)) return "no dashboard";
  return "open";
};
const result = await open();
window.postMessage({ varnIpc: "invoke", id: "bench", cmd: "@REPORT@", args: { result } }, location.origin);
})();)JS";

void opened(const varn::shell::ShellHandle& app, const std::string& result) {
  if (result == "open") {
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
  builder.setup([](varn::shell::ShellHandle& app) {
    std::string script = kOpenFirstRecent;
    script.replace(script.find("@REPORT@"), 8, kReport);
    varn::shell::testing::add_page_script(app, script);
    setup_app(app);
  });
  builder.on_window_event(handle_window_event);
  builder.on_dialog_answer(record_dialog_answer);
  auto commands = command_handler(std::make_shared<const CommandTable>(build_command_table()));
  builder.invoke_handler([commands](varn::shell::Call& call) {
    if (call.name != kReport) return commands(call);
    const auto result = call.args.value("result", std::string("no result"));
    call.reply.resolve(nullptr);
    opened(call.shell, result);
    return true;
  });
  auto app = builder.build(std::move(context));
  auto notices = std::make_shared<WindowAppHandle>(app.handle());
  state->set_notice_emitter(notices.get());
  return app.run();
}
