// Idle memory of the varn window against a bare WebKitGTK window of the same size showing a
// static page, in the same run and under the same display. Each round starts one program with
// fresh data folders, waits for its page to load and for its memory to settle, and sums the
// proportional set size (PSS) of the program and the WebKit processes below it. Prints each
// round, the medians and the ratio.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" bin/varn-bench-page-memory [rounds] [uri]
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

// One round: start, wait for the page, let memory settle (no change over 1 MB for 3 s, at most
// 30 s), measure, end.
bool round_of(const std::vector<std::string>& argv, const fs::path& ready_file, const std::string& ready_text,
              ts::WindowMemory& sample) {
  const ts::TempFolder folder("varn-bench-memory");
  const fs::path& root = folder.path();
  fs::create_directories(root / "home");
  const fs::path out = root / "stdout.txt";
  pid_t pid = ts::spawn_program(
      argv, {.set = ts::data_folders(root), .standard_output = out, .standard_error = out.string() + ".err"});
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
    std::fprintf(stderr, "%s did not load its page: %s\n", argv[0].c_str(), slurp(out.string() + ".err").c_str());
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  return ok;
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

void print(const char* name, int round, const ts::WindowMemory& s) {
  std::printf(
      "%-12s round %d: main %6.1f MB, web %6.1f MB (own %5.1f), network %5.1f MB, other %5.1f MB, total %6.1f MB\n",
      name, round, s.main, s.web, s.web_private, s.network, s.other, s.total());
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
  std::printf("at the start: %s\n", load_average().c_str());
  std::vector<double> bare_totals, cpu_totals, varn_totals, bare_web, cpu_web, varn_web, bare_own, cpu_own, varn_own;
  for (int r = 1; r <= rounds; ++r) {
    ts::WindowMemory bare, cpu, varn;
    if (!round_of(bare_argv, {}, "loaded", bare)) return 1;
    print("bare window", r, bare);
    if (!round_of(cpu_argv, {}, "loaded", cpu)) return 1;
    print("bare on CPU", r, cpu);
    if (!round_of({VARN_BINARY}, "local/VARN/logs/varn.log", "page loaded uri=varn://localhost/index.html", varn))
      return 1;
    print("varn", r, varn);
    bare_totals.push_back(bare.total());
    cpu_totals.push_back(cpu.total());
    varn_totals.push_back(varn.total());
    bare_web.push_back(bare.web);
    cpu_web.push_back(cpu.web);
    varn_web.push_back(varn.web);
    bare_own.push_back(bare.web_private);
    cpu_own.push_back(cpu.web_private);
    varn_own.push_back(varn.web_private);
  }
  const double b = median(bare_totals), c = median(cpu_totals), v = median(varn_totals);
  std::printf(
      "median idle PSS: bare window %.1f MB (web process %.1f MB, its own %.1f MB), bare window painting on "
      "the CPU %.1f MB (web process %.1f MB, its own %.1f MB), varn %.1f MB (web process %.1f MB, its own "
      "%.1f MB)\n",
      b, median(bare_web), median(bare_own), c, median(cpu_web), median(cpu_own), v, median(varn_web),
      median(varn_own));
  // Like for like: the varn window paints on the CPU, so the yardstick is a bare window that does too.
  std::printf("ratio varn / bare window painting on the CPU: %.2f (goal at most 1.15: %s)\n", v / c,
              v / c <= 1.15 ? "met" : "missed");
  std::printf("ratio varn / bare window painting on the GPU (not like for like): %.2f\n", v / b);
  std::printf("at the end: %s\n", load_average().c_str());
  return 0;
}
