// varn: the application. Starts logging, loads the settings, builds the application state and
// the window, then hands the main thread to the window's event loop until the application ends.
// Exit status 0 on an ordinary exit, 101 after a fatal start-up failure.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/log_targets.hpp"
#include "core/state.hpp"
#include "dispatch/commands.hpp"
#include "shared/system/windows_version.hpp"
#include "varn/diagnostics/logging.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/heap.hpp"
#include "varn/platform/open_file_limit.hpp"
#include "varn/settings/store.hpp"
#include "varn/shell/context.hpp"
#include "varn/shell/embedded_page.hpp"
#include "varn/shell/shell.hpp"
#include "window_app.hpp"

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kFatalStatus = 101;

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  varn::log::set_sink(nullptr);  // flushes and closes the log file
  // Background tasks are abandoned where they are; nothing else runs at exit.
  std::_Exit(status);
}

[[noreturn]] void fatal(const std::string& message, const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", message.c_str(), cause.c_str());
  end_process(kFatalStatus);
}

struct ContextJob {
  std::optional<varn::shell::Context> context;
  std::string failure;
};

void* create_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = varn::shell::generate_context(varn::shell::AssetTable(varn::shell::embedded_page()));
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// The context is large; it is built on a thread of its own with an 8 MiB stack.
varn::shell::Context generate_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, create_context, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    fatal("unable to create thread with 8MiB stack",
          std::strerror(error) + std::string(" (os error ") + std::to_string(error) + ")");
  }
  pthread_join(thread, nullptr);
  if (!job.context) fatal("the generated context failed during creation", job.failure);
  return std::move(*job.context);
}

}  // namespace

int main() {
  using namespace varn::desktop;

  varn::platform::tune_heap();
  varn::platform::raise_open_file_limit();
  auto log_dir = varn::diagnostics::init_logging();
  if (varn::log::enabled(varn::log::Level::info, kDesktopLogTarget)) {
    varn::log::info(kDesktopLogTarget, "VARN starting",
                    {{"version", app_version_text()}, {"os", shared::describe_windows_version()}, {"arch", "x86_64"}});
  }

  varn::shell::Builder builder;
  builder.dialogs();

  auto context = generate_context_on_big_stack();
  // The updater is set up from the configuration's "updater" plugin settings.
  AppState::Options options;
  options.outside.updates.configuration = varn::json::Value{{"plugins", context.config.plugins}};
  auto state = std::make_shared<AppState>(log_dir, varn::settings::load_settings(), std::move(options));
  builder.manage(state);
  builder.setup(setup_app);
  builder.on_window_event(handle_window_event);
  builder.on_dialog_answer(record_dialog_answer);

  std::optional<varn::shell::Shell> shell;
  try {
    builder.invoke_handler(command_handler(std::make_shared<const CommandTable>(build_command_table())));
    shell.emplace(builder.build(std::move(context)));
  } catch (const std::exception& error) {
    fatal("failed to start VARN", error.what());
  }
  auto notices = std::make_shared<WindowAppHandle>(shell->handle());
  state->set_notice_emitter(notices.get());

  end_process(shell->run());
}
