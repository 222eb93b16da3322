// The Files screen of the real window on a folder of 50,000 entries: the program as `varn`
// builds it (back end, shell, WebKitGTK web view, embedded page), the server opened from the
// page's recent list and the folder opened with its own row. Measured, with the load average:
// - the answer of `list_files` for the folder through the page's own channel, against `find DIR
//   -mindepth 1 -maxdepth 1 -printf '%y %s %T@ %f\n' | wc -l` (goal: at most 1.5 times);
// - when the folder's first rows show after its row was clicked, less the time the answer of the
//   list_files call the click made took to arrive (goal: within 1 s of that answer);
// - the memory (PSS) of the program and its WebKit processes on the Files screen before and at
//   its peak while the folder is shown (goal: at most 64 MB more).
// Run under Xvfb:
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" bin/varn-bench-files-window
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/state.hpp"
#include "dispatch/commands.hpp"
#include "varn/json/json.hpp"
#include "varn/settings/store.hpp"
#include "varn/shell/context.hpp"
#include "varn/shell/embedded_page.hpp"
#include "varn/shell/shell.hpp"
#include "varn/shell/testing.hpp"
#include "varn/test_support/files.hpp"
#include "varn/test_support/window_processes.hpp"
#include "window_app.hpp"

namespace fs = std::filesystem;
namespace ts = varn::test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The page script in run_scenario compares the length of the answer with its own literal 50000, so
// a change here must be made there too, or the run ends with a "list_files:" failure.
constexpr int kEntries = 50'000;

// The three figures stay 0 when /proc/loadavg cannot be read, and snprintf cuts the text to the
// buffer, so this cannot fail the run.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[96];
  std::snprintf(text, sizeof text, "load average %.2f, %.2f, %.2f on %u cores", one, five, fifteen,
                std::thread::hardware_concurrency());
  return text;
}

// Wall time of the whole shell command, the start of the shell included. A nonzero exit status
// aborts the benchmark instead of giving a figure.
double seconds_of(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The memory of this program and every process below it, sampled ten times a second.
class Sampler {
 public:
  Sampler() : thread_([this] { run(); }) {}
  // The join comes before the atomics are destroyed, as run() still uses them. It can wait for one
  // more sample and its 100 ms sleep.
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  // Gives the largest total since the previous call and starts a new period in one atomic step, so
  // a sample taken at the same moment falls wholly in the old period or the new one.
  double take_peak() { return peak_.exchange(0); }
  // The newest sample, or 0 until the first one is taken.
  double last() const { return last_.load(); }

 private:
  void run() {
    while (!stop_) {
      const double now = ts::window_memory(::getpid()).total();
      last_ = now;
      double seen = peak_.load();
      // A failed exchange reloads `seen`, so the loop ends once the stored peak is at least `now`.
      // This matters when take_peak() resets it in between: with a peak of 300 and a sample of
      // 320, the exchange finds 0 instead of 300, tries again and stores 320 in the new period.
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0}, last_{0};
  // Declared last because members are initialised in order of declaration, and run() uses the
  // atomics as soon as the thread starts.
  std::thread thread_;
};

// Helpers put before each script by in_page. `until` polls about every 2 ms, which bounds how
// finely the rows' time is known, and tests once more after the deadline, so its result is the
// state at the end. nameButton gives undefined while no row matches, which `until` takes as not
// yet.
constexpr const char* kPrelude = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (test, ms) => {
  const end = Date.now() + ms;
  while (!test() && Date.now() < end) await sleep(2);
  return test();
};
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const nameButton = (text) => [...document.querySelectorAll(".file-row .file-name")].find((b) => b.textContent.endsWith(text));
)JS";

// Filled in by the page callbacks and their waiting threads, and read by main after the loop has
// ended. They hold it by reference, so it must outlive app.run(). Times are milliseconds of the
// page's clock; `sampler` points at an object that lives only in main's inner block.
struct Scenario {
  Sampler* sampler = nullptr;
  double idle_mb = 0, peak_mb = 0;
  double answer_ms = 0, rows_ms = 0;
  double click_answer_ms = 0;  // from the click to the answer it brought
  int drawn = 0;
  std::string failure;
};

// The body may use await and ends with a return. By convention here it returns an object on
// success and a plain message on failure, which the callers tell apart by the leading brace of the
// result.
void in_page(const varn::shell::ShellHandle& app, const std::string& body,
             std::function<void(bool, std::string)> then) {
  varn::shell::testing::run_in_page(app, std::string(varn::shell::testing::kPageCall) + kPrelude + body,
                                    std::move(then));
}

// Both the good and the failed ends of the scenario come through here. The exit code is 0 either
// way: main learns of a failure from s.failure alone.
void finish(varn::shell::ShellHandle app, Scenario& s, const std::string& failure) {
  if (!failure.empty()) s.failure = failure;
  app.exit(0);
}

// The listener is added before the click so that the request cannot slip past, and the reply is
// matched by the request's id. event.timeStamp and performance.now() count from the same origin,
// so they can be subtracted: a click at 1000, a reply at 1150 and rows at 1400 give clickAnswerMs
// 150 and rowsMs 400, and main reports 0.25 s after the answer.
void show_folder(varn::shell::ShellHandle app, Scenario& s) {
  in_page(app, R"JS(
    // The answer the click itself brings: the page's own call of list_files for the folder, seen
    // as its request and its reply pass through the window's messages.
    let asked = null, answered = null;
    const watch = (event) => {
      const m = event.data;
      if (event.source !== window || !m) return;
      if (m.varnIpc === "invoke" && m.cmd === "list_files" && m.args?.path === "flat" && asked === null) asked = m.id;
      else if (m.varnIpc === "reply" && asked !== null && m.id === asked) answered = event.timeStamp;
    };
    window.addEventListener("message", watch);
    const start = performance.now();
    nameButton("flat").click();
    const first = () => document.querySelector('.file-list[role=grid] .file-row[aria-rowindex="1"] .file-name')
      ?.textContent.includes("Entry-");
    if (!await until(first, 300000)) return "the folder's rows never showed";
    await frame();
    const shown = performance.now();
    window.removeEventListener("message", watch);
    if (answered === null) return "the click's own list_files answer was not seen";
    return { rowsMs: shown - start, clickAnswerMs: answered - start, drawn: document.querySelectorAll(".file-row").length };
  )JS",
          [app, &s](bool ok, std::string result) mutable {
            if (!ok || !result.starts_with("{")) return finish(app, s, "showing the folder: " + result);
            auto value = varn::json::parse(result);
            s.rows_ms = value["rowsMs"].get<double>();
            s.click_answer_ms = value["clickAnswerMs"].get<double>();
            s.drawn = value["drawn"].get<int>();
            // A little longer, for memory that peaks after the rows showed.
            std::thread([app, &s]() mutable {
              // Waiting on a thread of its own leaves the window free to go on drawing while the
              // sampler runs.
              std::this_thread::sleep_for(2s);
              // Covers the time since run_scenario reset the peak: the click, the listing, the
              // first rows and these two seconds.
              s.peak_mb = s.sampler->take_peak();
              app.post_to_ui([app, &s]() mutable { finish(app, s, ""); });
            }).detach();
          });
}

// First stage: opens the recent server, goes to Files and times list_files without any drawing,
// then hands over to show_folder. The count of entries is checked so that a short or failed answer
// is not taken for a fast one.
void run_scenario(varn::shell::ShellHandle app, Scenario& s) {
  in_page(app, R"JS(
    if (!await until(() => document.querySelector(".recent-open"), 30000)) return "no recent server";
    document.querySelector(".recent-open").click();
    const files = () => [...document.querySelectorAll(".sidebar .nav-item")].find((b) => b.textContent.includes("Files"));
    // The entry is there before the opened server is: asked again until the screen shows.
    const onFiles = () => {
      if (!document.querySelector(".files .hero")) files()?.click();
      return nameButton("flat");
    };
    if (!await until(onFiles, 30000))
      return "no row for the folder: " + document.querySelector(".content, main, body").innerText.slice(0, 600);
    // The answer alone, through the same channel, twice: the first warms the folder.
    await call("list_files", { path: "flat" });
    const start = performance.now();
    const answer = await call("list_files", { path: "flat" });
    if (!answer.ok || answer.value.length !== 50000) return "list_files: " + JSON.stringify(answer).slice(0, 400);
    return { answerMs: performance.now() - start };
  )JS",
          [app, &s](bool ok, std::string result) mutable {
            if (!ok || !result.starts_with("{")) return finish(app, s, "start-up in the page: " + result);
            s.answer_ms = varn::json::parse(result)["answerMs"].get<double>();
            // Idle on the Files screen: a few seconds to settle, then the level.
            std::thread([app, &s]() mutable {
              std::this_thread::sleep_for(4s);
              s.idle_mb = s.sampler->last();
              // Drops the peak left by start-up and by the two list_files calls above, which would
              // otherwise count as growth from showing the folder.
              s.sampler->take_peak();
              app.post_to_ui([app, &s]() mutable { show_folder(app, s); });
            }).detach();
          });
}

// The server's entry in the recent list, written by varn-headless into the same settings the
// window then loads.
bool prepare_settings(const fs::path& server) {
  // Kept beside the server folder, not in it, so the server's own listing does not change.
  const fs::path answers = server.parent_path() / "prepare.out";
  const std::string command = "printf '%s\\n' '{\"id\":1,\"cmd\":\"open_server\",\"args\":{\"path\":\"" +
                              server.string() + "\"}}' | '" + VARN_HEADLESS + "' > '" + answers.string() + "'";
  const int status = std::system(command.c_str());
  const std::string out = ts::slurp(answers);
  // The exit status tells only how the program ended; whether the folder was opened stands in the
  // answer line, so both are checked.
  if (status == 0 && out.find("{\"id\":1,\"ok\":true") != std::string::npos) return true;
  std::fprintf(stderr, "varn-headless ended with status %d and wrote:\n%s\n", status, out.substr(0, 4000).c_str());
  return false;
}

}  // namespace

int main() {
  using namespace varn::desktop;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: run under xvfb-run\n");
    return 2;
  }
  std::string templ = (fs::temp_directory_path() / "varn-bench-files-window-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return 1;
  const fs::path root = templ;
  for (const auto& [name, value] : ts::data_folders(root)) fs::create_directories(value);
  // Set before varn-headless is started and before the settings are loaded, so that both processes
  // use the same fresh data folders.
  for (const auto& [name, value] : ts::data_environment(root)) ::setenv(name.c_str(), value.c_str(), 1);
  const fs::path server = root / "server";
  fs::create_directories(server / "flat");
  fs::copy_file(VARN_FAKE_SERVER_JAR, server / "server.jar");
  std::ofstream(server / "eula.txt") << "eula=true\n";
  std::ofstream(server / "server.properties") << "server-port=0\n";
  for (int i = 0; i < kEntries; ++i) {
    const int fd = ::open((server / "flat" / ("Entry-" + std::to_string(i) + ".dat")).c_str(),
                          O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    ::close(fd);
  }
  // Must come before load_settings() below, which would otherwise find no recent server for the
  // page to open.
  if (!prepare_settings(server)) return 1;
  std::printf("at the start: %s\n", load_average().c_str());

  Scenario scenario;
  int code = 0;
  {
    // The block ends the sampler and the window before find is timed, so neither takes processor
    // time from it.
    Sampler sampler;
    scenario.sampler = &sampler;
    varn::shell::Builder builder;
    builder.dialogs();
    auto state = std::make_shared<AppState>(std::nullopt, varn::settings::load_settings());
    builder.manage(state);
    builder.setup([&scenario](varn::shell::ShellHandle& app) {
      varn::shell::testing::when_page_loaded(app, [app, &scenario] { run_scenario(app, scenario); });
    });
    builder.on_window_event(handle_window_event);
    builder.invoke_handler(command_handler(std::make_shared<const CommandTable>(build_command_table())));
    auto app = builder.build(varn::shell::generate_context(varn::shell::AssetTable(varn::shell::embedded_page())));
    // The state is given only the raw pointer, so this owner has to live until the loop returns.
    auto notices = std::make_shared<WindowAppHandle>(app.handle());
    state->set_notice_emitter(notices.get());
    code = app.run();
  }

  const std::string find = "find '" + (server / "flat").string() +
                           "' -mindepth 1 -maxdepth 1 -printf '%y %s %T@ %f\\n' | wc -l > /dev/null";
  // Untimed, to warm the folder as the first list_files call does for the other side.
  seconds_of(find);
  std::vector<double> finds;
  for (int r = 0; r < 5; ++r) finds.push_back(seconds_of(find));
  std::sort(finds.begin(), finds.end());
  const double f = finds[finds.size() / 2];
  std::error_code ec;
  // Done after the last find, which needs the folder, and before the failure check, so both
  // outcomes clean up. The error code keeps a failed removal from throwing.
  fs::remove_all(root, ec);
  if (!scenario.failure.empty()) {
    std::printf("the Files screen did not show the folder: %s\n", scenario.failure.c_str());
    return 1;
  }
  const double answer = scenario.answer_ms / 1000, rows = scenario.rows_ms / 1000;
  const double click_answer = scenario.click_answer_ms / 1000;
  std::printf("the Files screen of the real window on a folder of %d entries (%d rows drawn)\n", kEntries,
              scenario.drawn);
  std::printf(
      "  list_files through the window's channel: %.3f s; find -printf: %.3f s; ratio %.2f (goal at most 1.5: %s)\n",
      answer, f, answer / f, answer / f <= 1.5 ? "met" : "missed");
  std::printf(
      "  first rows shown %.3f s after the click, %.3f s after the answer the click brought at %.3f s (goal within "
      "1 s: %s)\n",
      rows, rows - click_answer, click_answer, rows - click_answer <= 1.0 ? "met" : "missed");
  std::printf(
      "  memory of the program and its WebKit processes: idle on the screen %.1f MB, peak %.1f MB, growth "
      "%.1f MB (goal at most 64 MB: %s)\n",
      scenario.idle_mb, scenario.peak_mb, scenario.peak_mb - scenario.idle_mb,
      scenario.peak_mb - scenario.idle_mb <= 64 ? "met" : "missed");
  std::printf("at the end: %s\n", load_average().c_str());
  // A missed goal is only printed; it does not change the exit code.
  return code;
}
