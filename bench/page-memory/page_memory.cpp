// Idle memory of the varn window, on its first view and with a server open, against a bare
// WebKitGTK window of the same size showing a static page, in the same run and under the same
// display. Each round starts one program with fresh data folders, waits for its page to load (and
// for the server's dashboard) and for its memory to settle, and sums the proportional set size
// (PSS) of the program and the WebKit processes below it. Prints each round, the medians, the
// ratios against the goal and the load average.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" bin/varn-bench-page-memory [rounds] [uri]
//
// The server is a folder with the stand-in server jar, put in the recent list by varn-headless
// and opened by varn-bench-page-memory-server-open (the program as varn starts it) with the
// page's own button: the dashboard shows, the server is not started.
//
// With --bare-window [--cpu-painted] [uri] the program is itself the bare window (the measured
// yardstick); given a uri, the driver's bare window shows that page instead of the static one,
// which is how a page's own cost is told from the program's (file:///…/dist/index.html, a saved
// snapshot). The varn window paints on the CPU (no GL compositor), so the goal (at most 1.15) is
// judged against a bare window set the same way; the bare window painting on the GPU is measured
// and printed too.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "varn/test_support/files.hpp"
#include "varn/test_support/temp_folder.hpp"
#include "varn/test_support/window_processes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The yardstick page: text and a few boxes, nothing to run.
constexpr const char* kStaticPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title></head>"
    "<body style=\"margin:0;background:#0a1017;color:#e8edf2;font:14px sans-serif\">"
    "<div style=\"padding:24px\"><h1>A static page</h1><p>The same window size as the application, no script.</p>"
    "<div style=\"width:300px;height:120px;border:1px solid #333;border-radius:12px\"></div></div></body></html>";

int bare_window(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool cpu_painted = argc > 1 && std::string(argv[1]) == "--cpu-painted";
  if (cpu_painted) {
    --argc;
    ++argv;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new();
  if (cpu_painted)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       std::printf("loaded\n");
                       std::fflush(stdout);
                     }
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (argc > 1) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  else webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kStaticPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

namespace ts = varn::test_support;
using ts::slurp;

// Called with a round's data folder before its program starts; false when it could not prepare.
using Prepare = std::function<bool(const fs::path& root)>;

// One round: start, wait for the ready text, let memory settle (no change over 1 MB for 3 s, at
// most 30 s), measure, end.
bool round_of(const std::vector<std::string>& argv, const fs::path& ready_file, const std::string& ready_text,
              ts::WindowMemory& sample, const Prepare& prepare = {}) {
  const ts::TempFolder folder("varn-bench-memory");
  const fs::path& root = folder.path();
  fs::create_directories(root / "home");
  if (prepare && !prepare(root)) return false;
  const fs::path out = root / "stdout.txt";
  pid_t pid = ts::spawn_program(
      argv, {.set = ts::data_environment(root), .standard_output = out, .standard_error = out.string() + ".err"});
  bool ok = pid > 0;
  const fs::path ready = ready_file.empty() ? out : root / ready_file;
  auto start = Clock::now();
  while (ok && slurp(ready).find(ready_text) == std::string::npos) {
    if (Clock::now() - start > 90s || ::waitpid(pid, nullptr, WNOHANG) != 0) ok = false;
    std::this_thread::sleep_for(50ms);
  }
  if (ok) {
    double last = -1;
    auto steady_since = Clock::now(), settling = Clock::now();
    while (Clock::now() - settling < 30s) {
      std::this_thread::sleep_for(500ms);
      sample = ts::window_memory(pid);
      if (std::abs(sample.total() - last) > 1.0) steady_since = Clock::now();
      last = sample.total();
      if (Clock::now() - steady_since >= 3s) break;
    }
  } else {
    std::fprintf(stderr, "%s did not get ready: %s%s\n", argv[0].c_str(), slurp(out).c_str(),
                 slurp(out.string() + ".err").c_str());
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  return ok;
}

// A server folder with the stand-in jar under `root`, put in the recent list of the settings
// there by varn-headless, as opening it once does.
bool prepare_server(const fs::path& root) {
  const fs::path server = root / "server";
  fs::create_directories(server);
  fs::copy_file(VARN_FAKE_SERVER_JAR, server / "server.jar");
  std::ofstream(server / "eula.txt") << "eula=true\n";
  std::ofstream(server / "server.properties") << "server-port=0\n";
  const fs::path request = root / "open.json", answer = root / "open.out";
  std::ofstream(request) << "{\"id\":1,\"cmd\":\"open_server\",\"args\":{\"path\":\"" << server.string() << "\"}}\n";
  pid_t pid = ts::spawn_program({VARN_HEADLESS}, {.set = ts::data_environment(root),
                                                  .standard_input = request,
                                                  .standard_output = answer,
                                                  .standard_error = answer.string() + ".err"});
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (status == 0 && slurp(answer).find("{\"id\":1,\"ok\":true") != std::string::npos) return true;
  std::fprintf(stderr, "varn-headless ended with status %d and wrote:\n%s%s\n", status, slurp(answer).c_str(),
               slurp(answer.string() + ".err").c_str());
  return false;
}

std::string load_average() {
  double one = 0, five = 0, fifteen = 0;
  std::sscanf(slurp("/proc/loadavg").c_str(), "%lf %lf %lf", &one, &five, &fifteen);
  char text[96];
  std::snprintf(text, sizeof text, "load average %.2f, %.2f, %.2f on %u cores", one, five, fifteen,
                std::thread::hardware_concurrency());
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One program's rounds, and the medians of each of its figures.
struct Series {
  const char* name;
  std::vector<ts::WindowMemory> rounds = {};
  double of(double ts::WindowMemory::*part) const {
    std::vector<double> v;
    for (const auto& s : rounds) v.push_back(s.*part);
    return median(v);
  }
  double total() const {
    std::vector<double> v;
    for (const auto& s : rounds) v.push_back(s.total());
    return median(v);
  }
};

void print_round(const char* name, int round, const ts::WindowMemory& s) {
  std::printf(
      "%-19s round %d: main %6.1f MB, web %6.1f MB (own %5.1f), network %5.1f MB, other %5.1f MB, total %6.1f MB\n",
      name, round, s.main, s.web, s.web_private, s.network, s.other, s.total());
}

void print_median(const Series& s) {
  std::printf(
      "%-19s median:  main %6.1f MB, web %6.1f MB (own %5.1f), network %5.1f MB, other %5.1f MB, total %6.1f MB\n",
      s.name, s.of(&ts::WindowMemory::main), s.of(&ts::WindowMemory::web), s.of(&ts::WindowMemory::web_private),
      s.of(&ts::WindowMemory::network), s.of(&ts::WindowMemory::other), s.total());
}

constexpr double kGoal = 1.15;

void print_ratio(const char* what, const Series& varn, const Series& yardstick) {
  const double v = varn.total(), y = yardstick.total(), ratio = v / y;
  std::printf("%s: varn %.1f MB against %.1f MB, ratio %.2f (goal at most %.2f: %s)\n", what, v, y, ratio, kGoal,
              ratio <= kGoal ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bare-window") return bare_window(argc - 1, argv + 1);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: run under xvfb-run\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> bare_argv{self, "--bare-window"}, cpu_argv{self, "--bare-window", "--cpu-painted"};
  if (argc > 2) {
    bare_argv.push_back(argv[2]);
    cpu_argv.push_back(argv[2]);
  }
  const std::string varn_log = "local/VARN/logs/varn.log", loaded = "page loaded uri=varn://localhost/index.html";
  std::printf("at the start: %s\n", load_average().c_str());
  Series gpu{"bare window on GPU"}, cpu{"bare window on CPU"}, idle{"varn idle"}, open{"varn, server open"};
  // Interleaved, so that a change of load or of what else shares the libraries falls on all alike.
  for (int r = 1; r <= rounds; ++r) {
    ts::WindowMemory sample;
    if (!round_of(bare_argv, {}, "loaded", sample)) return 1;
    print_round(gpu.name, r, sample);
    gpu.rounds.push_back(sample);
    if (!round_of(cpu_argv, {}, "loaded", sample)) return 1;
    print_round(cpu.name, r, sample);
    cpu.rounds.push_back(sample);
    if (!round_of({VARN_BINARY}, varn_log, loaded, sample)) return 1;
    print_round(idle.name, r, sample);
    idle.rounds.push_back(sample);
    if (!round_of({VARN_SERVER_OPEN_BINARY}, {}, "server open", sample, prepare_server)) return 1;
    print_round(open.name, r, sample);
    open.rounds.push_back(sample);
  }
  for (const Series* s : {&gpu, &cpu, &idle, &open}) print_median(*s);
  // Like for like: the varn window paints on the CPU, so the yardstick is a bare window that does too.
  print_ratio("idle, against a bare window painting on the CPU", idle, cpu);
  print_ratio("with a server open, against a bare window painting on the CPU", open, cpu);
  std::printf("idle, against a bare window painting on the GPU (not like for like): ratio %.2f\n",
              idle.total() / gpu.total());
  std::printf("at the end: %s\n", load_average().c_str());
  return 0;
}
