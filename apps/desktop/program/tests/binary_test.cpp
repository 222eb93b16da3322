// The real program: started with temporary data folders, it opens its window and loads the page.
// Prints its idle memory (main, web and network processes) and the time to the first page load,
// and saves a screenshot of the window as a test artefact.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "varn/test_support/files.hpp"
#include "varn/test_support/temp_folder.hpp"
#include "varn/test_support/window_processes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace ts = varn::test_support;
using ts::slurp;

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

using Temp = ts::TempFolder;

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Sends SIGTERM and gives the wait status.
  int stop() {
    int status = 0;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

pid_t spawn(const fs::path& root, const std::vector<std::string>& unset = {}) {
  return ts::spawn_program({VARN_BINARY},
                           {.set = ts::data_environment(root), .unset = unset, .standard_error = root / "stderr.txt"});
}

// Until the program's log says the page has loaded (at most a minute); fails when it ends first.
void wait_for_page(const fs::path& root, const Child& app) {
  const auto log_file = root / "local/VARN/logs/varn.log";
  const std::regex page_loaded(R"(page loaded uri=varn://localhost/index\.html)");
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 60s) {
    if (std::regex_search(slurp(log_file), page_loaded)) return;
    int status = 0;
    ASSERT_EQ(::waitpid(app.pid, &status, WNOHANG), 0) << "varn ended early: " << slurp(root / "stderr.txt");
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "the page did not load: " << slurp(log_file) << slurp(root / "stderr.txt");
}

fs::path artifacts_folder() {
  if (const char* folder = std::getenv("VARN_ARTIFACTS"); folder && *folder) return folder;
  return fs::path(VARN_BUILD_DIR);
}

TEST(VarnProgram, OpensItsWindowLoadsThePageAndReportsItsIdleCost) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  Temp temp;
  auto started = std::chrono::steady_clock::now();
  Child app;
  app.pid = spawn(temp.path());
  ASSERT_GT(app.pid, 0);

  auto log_file = temp.path() / "local/VARN/logs/varn.log";
  ASSERT_NO_FATAL_FAILURE(wait_for_page(temp.path(), app));
  const auto to_load = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             started);
  auto log_text = slurp(log_file);
  EXPECT_NE(log_text.find("VARN starting version=0.1.0-alpha"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("arch=x86_64"), std::string::npos);

  // The window: titled VARN, 1440 × 900.
  auto tree = run_capture("xwininfo -root -tree");
  std::smatch window;
  ASSERT_TRUE(
      std::regex_search(tree, window, std::regex(R"re((0x[0-9a-f]+) "VARN": \("varn" "Varn"\)\s+(\d+)x(\d+))re")))
      << tree;
  EXPECT_EQ(window[2], "1440");
  EXPECT_EQ(window[3], "900");

  std::this_thread::sleep_for(3s);  // idle
  auto shot = artifacts_folder() / "varn-window.png";
  fs::create_directories(shot.parent_path());
  EXPECT_EQ(std::system(("import -window " + window[1].str() + " " + shot.string() + " 2>/dev/null").c_str()), 0);
  EXPECT_TRUE(fs::exists(shot));

  // The libraries for downloads and for unpacking them, and all they bring, load with the first
  // such job, not with the window.
  const std::string maps = slurp("/proc/" + std::to_string(app.pid) + "/maps");
  for (const char* library : {"/libcurl.so", "/libarchive.so"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library;

  const ts::WindowMemory memory = ts::window_memory(app.pid);
  EXPECT_GT(memory.main, 0);
  EXPECT_GT(memory.web, 0) << "the page runs in a web process of its own";
  std::printf("varn idle PSS: main %.1f MB, web %.1f MB, network %.1f MB, other %.1f MB, total %.1f MB\n", memory.main,
              memory.web, memory.network, memory.other, memory.total());
  std::printf("varn start to first page load: %lld ms\n", static_cast<long long>(to_load.count()));
  std::printf("screenshot: %s\n", shot.c_str());

  // Asked to end by a signal (a logout, a shutdown), it closes as a window close does.
  int status = app.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(slurp(log_file).find("asked to end by a signal; closing signal=15"), std::string::npos);
  EXPECT_NE(slurp(log_file).find("VARN closing"), std::string::npos);
}

TEST(VarnProgram, RunsThePageScriptWithoutTheJitAndMarksItsHeapOnOneThread) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  Temp temp;
  Child app;
  app.pid = spawn(temp.path(), {"JSC_useJIT", "JSC_numberOfGCMarkers"});
  ASSERT_GT(app.pid, 0);
  ASSERT_NO_FATAL_FAILURE(wait_for_page(temp.path(), app));
  std::vector<pid_t> web;
  for (const auto& [pid, name] : ts::descendants(app.pid))
    if (name.find("WebProces") != std::string::npos) web.push_back(pid);
  ASSERT_EQ(web.size(), 1u) << "the page runs in one web process of its own";
  // The JIT keeps its machine code in memory that is writable and executable at once.
  std::istringstream maps(slurp("/proc/" + std::to_string(web[0]) + "/maps"));
  for (std::string line; std::getline(maps, line);) EXPECT_EQ(line.find(" rwxp "), std::string::npos) << line;
  // The collector's helper threads start only with its first parallel marking, later than this
  // test can wait for: what keeps them away is the setting the web process reads at its start.
  const std::string environment = '\0' + slurp("/proc/" + std::to_string(web[0]) + "/environ");
  EXPECT_NE(environment.find("\0JSC_numberOfGCMarkers=1\0"s), std::string::npos);
  app.stop();
}

TEST(VarnProgram, EndsWithStatus101AndOneLineWhenTheWindowCannotStart) {
  Temp temp;
  Child app;
  app.pid = spawn(temp.path(), {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_GT(app.pid, 0);
  int status = 0;
  ::waitpid(app.pid, &status, 0);
  app.pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  auto text = slurp(temp.path() / "stderr.txt");
  std::vector<std::string> ours;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("failed to start VARN", 0) == 0) ours.push_back(line);
  }
  ASSERT_EQ(ours.size(), 1u) << text;
  EXPECT_EQ(ours[0], "failed to start VARN: cannot open the display");
}

}  // namespace
