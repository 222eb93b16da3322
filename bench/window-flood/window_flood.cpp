// The real window under console bursts: the program as `varn` builds it (back end, shell,
// WebKitGTK web view, embedded page), a server opened from the page's own recent list and
// started with its own Start button, then bursts of console lines from the stand-in server
// (line-writer as the pinned Java). First a long burst: the memory (PSS) of every process but
// the server's, idle and at its peak during the burst, and when the page shows the burst's last
// console line, counted from the moment the writer's last line left. Then short bursts (2,000
// and 5,000 lines): how many lines were published, how many reached the page, how many were
// dropped and what the console shows; beside them the same bursts through varn-bridge into
// Debian's chromium, measured in the same run (browser_bursts.mjs). Run under Xvfb:
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" varn-bench-window-flood [long burst lines, default 3000000]
//
// Goals: peak <= idle + 64 MB; the last line shown within 1 s after the long burst ends; a short
// burst loses no more than the event bridge would if it read none of it (the bridge holds the
// newest 4,096 events): none of 2,000 lines, at most 904 of 5,000.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.hpp"
#include "dispatch/commands.hpp"
#include "varn/settings/store.hpp"
#include "varn/shell/context.hpp"
#include "varn/shell/embedded_page.hpp"
#include "varn/shell/shell.hpp"
#include "varn/shell/testing.hpp"
#include "varn/supervisor/supervisor.hpp"
#include "window_app.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The browser's half, when this build has node and varn-bridge (else empty).
constexpr const char* kBrowserScript = VARN_BROWSER_SCRIPT;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every process below ours (WebKit's web and network processes, the watchdog), and ours,
// but not the server's: PSS in KiB, summed.
long pss_kib_without_server(pid_t self) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> exe;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      if (pid <= 0) continue;
      const std::string stat = read_text(fs::path("/proc") / entry->d_name / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
      std::error_code ec;
      exe[pid] = fs::read_symlink(fs::path("/proc") / entry->d_name / "exe", ec).filename().string();
    }
    ::closedir(proc);
  }
  long total = 0;
  for (const auto& [pid, ppid] : parent) {
    bool mine = false;
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == self) {
        mine = true;
        break;
      }
    }
    if (!mine || exe[pid] == "varn-bench-line-writer") continue;
    std::istringstream rollup(read_text(fs::path("/proc") / std::to_string(pid) / "smaps_rollup"));
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Pss:", 0) == 0) total += std::atol(line.c_str() + 4);
    }
  }
  return total;
}

class Sampler {
 public:
  Sampler() : thread_([this] { run(); }) {}
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  // Peak since the last call (and resets it).
  long take_peak() { return peak_.exchange(0); }
  long last() const { return last_.load(); }

 private:
  void run() {
    while (!stop_) {
      const long now = pss_kib_without_server(::getpid());
      last_ = now;
      long seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0}, last_{0};
  std::thread thread_;
};

// The page-side helpers: the page's own channel for commands, a wait on what it shows, the
// console's two pills, and a count of what reaches the page while a burst is under way (the
// batches the channel's script hands the page, seen as the page sees them).
constexpr const char* kPrelude = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (test, ms) => {
  const end = Date.now() + ms;
  while (!test() && Date.now() < end) await sleep(5);
  return test();
};
const button = (text) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
const lastLine = () => {
  const rows = document.querySelectorAll(".console-line");
  return rows.length ? rows[rows.length - 1].textContent : "";
};
const consolePills = () => {
  const head = document.querySelector(".console-body")?.closest(".card")?.querySelector(".card-head");
  const texts = head ? [...head.querySelectorAll(".pill")].map((p) => p.textContent ?? "") : [];
  const number = (text) => (text ? Number(text.replace(/[^0-9]/g, "")) : 0);
  return { shown: number(texts.find((t) => !t.endsWith(" dropped"))), dropped: number(texts.find((t) => t.endsWith(" dropped"))) };
};
const bench = (window.__bench ??= (() => {
  const seen = { marker: null, lines: 0, lagged: 0, before: null };
  window.addEventListener("message", (event) => {
    const m = event.data;
    if (!seen.marker || event.source !== window || !m || m.varnIpc !== "events" || !Array.isArray(m.batch)) return;
    for (let i = 0; i + 1 < m.batch.length; i += 2) {
      if (m.batch[i] === "supervisor:lagged") seen.lagged += Number(m.batch[i + 1]);
      else if (m.batch[i] === "supervisor:event" && m.batch[i + 1].includes(seen.marker)) seen.lines++;
    }
  });
  return seen;
})());
)JS";

// One burst as the page met it.
struct Burst {
  long lines = 0;       // published by the server
  long reached = -1;    // of them, how many reached the page
  long lagged = 0;      // the lag counts the page got meanwhile
  long shown = 0;       // the console's line count after it (it keeps at most 2,000)
  long dropped = 0;     // what the console's dropped count grew by
  long took_ms = -1;    // from the command sent to the last line shown
  std::string failure;  // empty when its last line was shown
};

// The counts of a burst as the page (or the browser's run) wrote them.
void read_counts(Burst& burst, const nlohmann::json& counts) {
  burst.reached = counts.value("reached", -1L);
  burst.lagged = counts.value("lagged", 0L);
  burst.shown = counts.value("shown", 0L);
  burst.dropped = counts.value("dropped", 0L);
  burst.took_ms = counts.value("took", -1L);
}

struct Scenario {
  long burst = 3000000;
  std::vector<long> short_bursts{2000, 5000};
  fs::path server;
  Sampler* sampler = nullptr;
  long idle_kib = 0, peak_kib = 0;
  Clock::time_point asked, seen;
  Burst big;
  std::vector<Burst> window_bursts;
  std::string failure;
};

void in_page(const varn::shell::ShellHandle& app, const std::string& body,
             std::function<void(bool, std::string)> then) {
  varn::shell::testing::run_in_page(app, std::string(varn::shell::testing::kPageCall) + kPrelude + body,
                                    std::move(then));
}

void finish(varn::shell::ShellHandle app, Scenario& s, const std::string& failure) {
  if (!failure.empty()) s.failure = failure;
  in_page(app, R"JS(await call("kill_server", {}); return true;)JS", [app](bool, std::string) mutable { app.exit(0); });
}

// Flood `id` of `lines` lines, sent as a console command (`from_rest`: once the page has taken
// what came before, a batch's pause over); `shown` once the page shows its last line (or gave up).
void start_burst(varn::shell::ShellHandle app, long id, long lines, bool from_rest,
                 std::function<void(std::string)> shown) {
  const nlohmann::json burst{{"id", id}, {"lines", lines}, {"rest", from_rest}};
  const std::string body = "const burst = " + burst.dump() + ";\n" + R"JS(
    if (burst.rest) await sleep(1000);
    const marker = `flood ${burst.id} line `;
    bench.before = consolePills();
    Object.assign(bench, { marker, lines: 0, lagged: 0, asked: Date.now() });
    const r = await call("send_command", { command: `flood ${burst.id} 0 ${burst.lines}` });
    if (!r.ok) return JSON.stringify(r);
    const want = `${marker}${burst.lines - 1} of`;
    if (!await until(() => lastLine().includes(want), 600000)) return "last line never shown: " + lastLine();
    bench.took = Date.now() - bench.asked;
    return "shown";
  )JS";
  in_page(app, body, [shown = std::move(shown)](bool ok, std::string result) {
    shown(ok && result == "\"shown\"" ? std::string() : "burst: " + result);
  });
}

// What the page counted for the burst under way, read a frame after its last line (lag counts
// are applied with the lines of the same frame); the count stops.
void end_burst(varn::shell::ShellHandle app, Burst& burst, std::function<void()> then) {
  in_page(app, R"JS(
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const after = consolePills();
    bench.marker = null;
    return { reached: bench.lines, lagged: bench.lagged, shown: after.shown, dropped: after.dropped - bench.before.dropped, took: bench.took };
  )JS",
          [&burst, then = std::move(then)](bool ok, std::string result) {
            const auto figures = nlohmann::json::parse(result, nullptr, false);
            if (ok && figures.is_object()) {
              read_counts(burst, figures);
            } else if (burst.failure.empty()) {
              burst.failure = "counts: " + result;
            }
            then();
          });
}

// The short bursts one after another, each once the one before is shown, then the end.
void run_short_bursts(varn::shell::ShellHandle app, Scenario& s, std::size_t next) {
  if (next == s.short_bursts.size()) return finish(app, s, "");
  Burst& burst = s.window_bursts.emplace_back();
  burst.lines = s.short_bursts[next];
  const long id = static_cast<long>(next) + 2;  // flood 1 is the long burst
  start_burst(app, id, burst.lines, true, [app, &s, &burst, next](std::string failure) mutable {
    burst.failure = failure;
    end_burst(app, burst, [app, &s, next]() mutable { run_short_bursts(app, s, next + 1); });
  });
}

void run_scenario(varn::shell::ShellHandle app, Scenario& s) {
  // Open the server from the recent list and start it, as a user would.
  in_page(app, R"JS(
    if (!await until(() => document.querySelector(".recent-open"), 30000)) return "no recent server";
    document.querySelector(".recent-open").click();
    if (!await until(() => button("Start") && !button("Start").disabled, 30000)) return "no Start button";
    button("Start").click();
    if (!await until(() => document.querySelector(".topbar .pill")?.textContent === "Online", 60000)) return "not Online";
    return "ready";
  )JS",
          [app, &s](bool ok, std::string result) mutable {
            if (!ok || result != "\"ready\"") return finish(app, s, "start-up in the page: " + result);
            // Idle with a running server: a few seconds to settle, then the level.
            std::thread([app, &s]() mutable {
              std::this_thread::sleep_for(4s);
              s.sampler->take_peak();
              std::this_thread::sleep_for(2s);
              s.idle_kib = s.sampler->last();
              s.sampler->take_peak();
              s.asked = Clock::now();
              s.big.lines = s.burst;
              app.post_to_ui([app, &s]() mutable {
                start_burst(app, 1, s.burst, false, [app, &s](std::string failure) mutable {
                  s.seen = Clock::now();
                  s.big.failure = failure;
                  // A little longer, for memory that peaks after the page caught up.
                  std::thread([app, &s]() mutable {
                    std::this_thread::sleep_for(1s);
                    s.peak_kib = s.sampler->take_peak();
                    app.post_to_ui([app, &s]() mutable {
                      end_burst(app, s.big, [app, &s]() mutable {
                        if (!s.big.failure.empty()) return finish(app, s, s.big.failure);
                        run_short_bursts(app, s, 0);
                      });
                    });
                  }).detach();
                });
              });
            }).detach();
          });
}

// The server's entry with the stand-in pinned, written by varn-headless into the same
// settings the window then loads.
bool prepare_settings(const fs::path& server) {
  const std::string open = std::string("{\"id\":1,\"cmd\":\"open_server\",\"args\":{\"path\":\"") + server.string() +
                           "\"}}";
  const std::string pin = std::string(
                              "{\"id\":2,\"cmd\":\"set_launch_settings\",\"args\":{\"heapMb\":1024,\"javaPath\":\"") +
                          VARN_LINE_WRITER + "\"}}";
  // varn-headless runs calls side by side: the pin goes in only once the open has answered.
  const fs::path answers = server.parent_path() / "prepare.out";
  const fs::path script = server.parent_path() / "prepare.sh";
  std::ofstream(script) << "{ printf '%s\\n' '" << open << "'; until grep -q '\"id\":1,' '" << answers.string()
                        << "' 2>/dev/null; do sleep 0.05; done; printf '%s\\n' '" << pin << "'; } | '" << VARN_HEADLESS
                        << "' > '" << answers.string() << "'\n";
  const std::string command = "sh '" + script.string() + "'";
  const int status = std::system(command.c_str());
  const std::string out = read_text(answers);
  if (status == 0 && out.find("{\"id\":1,\"ok\":true") != std::string::npos &&
      out.find("{\"id\":2,\"ok\":true") != std::string::npos)
    return true;
  // Say what varn-headless answered, so a failed preparation explains itself.
  std::fprintf(stderr, "varn-headless (%s) ended with status %d and wrote:\n%s\n", VARN_HEADLESS, status,
               out.substr(0, 4000).c_str());
  return false;
}

// What the event bridge holds of a supervisor's events: a burst it reads none of loses only
// what lies beyond this.
constexpr long kBridgeHeld = static_cast<long>(varn::supervisor::EVENT_BROADCAST_DEPTH);

void print_burst(const char* where, const Burst& burst) {
  if (!burst.failure.empty()) {
    std::printf("  %s: %s\n", where, burst.failure.c_str());
    return;
  }
  std::printf(
      "  %-7s: %ld published, %ld reached the page, %ld dropped (lag counts %ld); the console shows %ld lines; "
      "the last line %.2f s after the command\n",
      where, burst.lines, burst.reached, burst.dropped, burst.lagged, burst.shown, burst.took_ms / 1000.0);
}

// The same short bursts through varn-bridge into Debian's chromium (browser_bursts.mjs), in
// this run; empty when the build has no node or no varn-bridge, or the run failed.
std::vector<Burst> browser_bursts(const fs::path& root, const std::vector<long>& bursts) {
  std::vector<Burst> out;
  if (!kBrowserScript[0]) return out;
  std::string command = std::string("'") + VARN_NODE + "' '" + kBrowserScript + "' '" + VARN_BRIDGE + "' '" +
                        VARN_DESKTOP_DIR + "' '" + VARN_FAKE_SERVER_JAR + "' '" + VARN_LINE_WRITER + "'";
  for (long lines : bursts) command += " " + std::to_string(lines);
  command += " 2>'" + (root / "browser.err").string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    const auto line = nlohmann::json::parse(buffer, nullptr, false);
    if (!line.is_object() || !line.contains("burst")) continue;
    Burst burst;
    burst.lines = line.value("burst", 0L);
    read_counts(burst, line);
    out.push_back(burst);
  }
  if (::pclose(pipe) != 0 || out.size() != bursts.size()) {
    std::fprintf(stderr, "the browser's run failed:\n%s\n", read_text(root / "browser.err").substr(0, 4000).c_str());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varn::desktop;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: run under xvfb-run\n");
    return 2;
  }
  Scenario scenario;
  if (argc > 1) scenario.burst = std::atol(argv[1]);

  std::string templ = (fs::temp_directory_path() / "varn-bench-window-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return 1;
  const fs::path root = templ;
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "USERPROFILE", "HOME"}) ::setenv(name, root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "xdg-data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "xdg-cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "xdg-config").c_str(), 1);
  scenario.server = root / "server";
  fs::create_directories(scenario.server);
  fs::copy_file(VARN_FAKE_SERVER_JAR, scenario.server / "server.jar");
  std::ofstream(scenario.server / "eula.txt") << "eula=true\n";
  std::ofstream(scenario.server / "server.properties") << "server-port=0\n";
  if (!prepare_settings(scenario.server)) {
    std::fprintf(stderr, "could not prepare the settings with varn-headless\n");
    return 1;
  }

  Sampler sampler;
  scenario.sampler = &sampler;
  int code = 0;
  {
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
    auto notices = std::make_shared<WindowAppHandle>(app.handle());
    state->set_notice_emitter(notices.get());
    code = app.run();
  }

  long done_ns = 0;
  {
    std::ifstream in(scenario.server / "flood-1.done");
    in >> done_ns;
  }
  const auto done = Clock::time_point(std::chrono::nanoseconds(done_ns));
  std::printf("burst of %ld lines through the real window\n", scenario.burst);
  std::printf(
      "  memory of all processes but the server: idle %.1f MB, peak during the burst %.1f MB, "
      "growth %.1f MB (goal: at most 64 MB)\n",
      scenario.idle_kib / 1024.0, scenario.peak_kib / 1024.0, (scenario.peak_kib - scenario.idle_kib) / 1024.0);
  if (scenario.big.failure.empty() && done_ns > 0) {
    std::printf("  the writer took %.3f s; the page showed the last line %.3f s after it had left (goal: within 1 s)\n",
                std::chrono::duration<double>(done - scenario.asked).count(),
                std::chrono::duration<double>(scenario.seen - done).count());
    print_burst("window", scenario.big);
  } else {
    std::printf("  the last line was not shown: %s\n", scenario.failure.c_str());
  }

  const auto browser = browser_bursts(root, scenario.short_bursts);
  for (std::size_t i = 0; i < scenario.window_bursts.size(); ++i) {
    const Burst& burst = scenario.window_bursts[i];
    // A burst of at most what the event bridge holds is kept whole; a longer one keeps at least as much.
    const long allowed = std::max(0L, burst.lines - kBridgeHeld);
    std::printf("burst of %ld lines (goal in the window: at most %ld dropped)\n", burst.lines, allowed);
    print_burst("window", burst);
    if (burst.failure.empty())
      std::printf("    goal %s\n", burst.dropped <= allowed && burst.lagged <= allowed ? "met" : "missed");
    if (i < browser.size()) {
      print_burst("browser", browser[i]);
    } else {
      std::printf("  browser: not measured%s\n", kBrowserScript[0] ? "" : " (no node or varn-bridge in this build)");
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return code;
}
