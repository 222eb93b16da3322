// The real program: started with temporary data folders, it opens its window and loads the page.
// Prints its idle memory (main, web and network processes) and the time to the first page load,
// and saves a screenshot of the window as a test artefact.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "varn/test_support/temp_folder.hpp"

// Starts the built program as a child process, with its data folders redirected below a temporary
// folder, and judges it from outside by its log, window, memory and exit status. Both tests go
// through data_folders and spawn, then hold the process id in a Child so that it is ended even
// when an assertion leaves the test early. The first test polls the log until the page has loaded,
// then inspects the window and adds up memory over the process tree read from /proc. The second
// removes the display variables and checks how the start fails.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives an empty string when the file cannot be opened, so callers can poll a log that does not
// exist yet or read a /proc entry whose process has just ended.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Collects standard output only. A command that cannot be started gives an empty string, and its
// exit status is dropped, so callers must judge by the text.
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

using Temp = varn::test_support::TempFolder;

// Owns one child process; a pid of -1 means there is nothing left to end. The destructor uses
// SIGKILL, which cannot be ignored, and then reaps the process so that no zombie remains.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Ends with SIGTERM and gives the wait status.
  int stop() {
    int status = 0;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
    // The process is reaped and its number may be used again by the system, so the destructor must
    // not signal it.
    pid = -1;
    return status;
  }
};

// Builds the child's environment from this process's own: names in `unset` go first, then the
// overrides are written, so an override wins when a name is in both. `argv` must hold at least the
// program's path, which is used as it stands without a PATH search. Gives -1 when the process
// cannot be started.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides,
            const std::vector<std::string>& unset, const fs::path& stderr_file) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : unset) env.erase(name);
  for (const auto& [k, v] : env_overrides) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // These pointers lead into the strings of env_text and argv_copy, so both vectors must be
  // complete before this step and stay unchanged until posix_spawn returns. Each pointer list ends
  // with a null, as the call requires.
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 2 is opened on the file in the child only, so the test's own error output is
  // unaffected.
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

std::map<std::string, std::string> data_folders(const fs::path& root) {
  return {{"APPDATA", (root / "roaming").string()},
          {"LOCALAPPDATA", (root / "local").string()},
          {"HOME", (root / "home").string()},
          {"XDG_DATA_HOME", (root / "home/.local/share").string()},
          {"XDG_CACHE_HOME", (root / "home/.cache").string()},
          {"XDG_CONFIG_HOME", (root / "home/.config").string()},
          {"VARN_LOG", "warn,varn=debug"}};
}

// Proportional set size in kB from /proc/<pid>/smaps_rollup; 0 when unreadable.
long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    // Matches at the start of the line, colon included, so longer names such as Pss_Anon are
    // passed over. For "Pss:    1234 kB", stol skips the blanks and stops at the unit, giving
    // 1234.
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return 0;
}

// Every process below `root`, with its command name.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
  // One snapshot of process id to parent and name, taken before the tree is walked. A process that
  // ends meanwhile yields empty text and is left out.
  std::map<pid_t, std::pair<pid_t, std::string>> table;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_text(entry.path() / "stat");
    // The name may itself hold blanks and brackets, so it runs from the first opening to the last
    // closing one. In "42 (a) b) S 7" the name is "a) b"; skipping two characters past the last
    // bracket leaves state S and parent 7.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    table[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  std::vector<std::pair<pid_t, std::string>> out;
  // Walks from parent to children until no process is left to expand; `root` itself is not in the
  // result.
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    pid_t next = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, info] : table) {
      if (info.first == next) {
        out.emplace_back(pid, info.second);
        frontier.push_back(pid);
      }
    }
  }
  return out;
}

fs::path artifacts_folder() {
  // An empty variable counts as unset and falls back to the build folder.
  if (const char* folder = std::getenv("VARN_ARTIFACTS"); folder && *folder) return folder;
  return fs::path(VARN_BUILD_DIR);
}

TEST(VarnProgram, OpensItsWindowLoadsThePageAndReportsItsIdleCost) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  Temp temp;
  auto started = std::chrono::steady_clock::now();
  // Declared after `temp` and so destroyed before it: the program is ended before its data
  // folder's owner goes.
  Child app;
  app.pid = spawn({VARN_BINARY}, data_folders(temp.path()), {}, temp.path() / "stderr.txt");
  ASSERT_GT(app.pid, 0);

  auto log_file = temp.path() / "local/VARN/logs/varn.log";
  std::smatch loaded;
  std::regex page_loaded(R"(page loaded uri=varn://localhost/index\.html)");
  bool seen = false;
  std::chrono::milliseconds to_load{};
  while (std::chrono::steady_clock::now() - started < 60s) {
    auto text = read_text(log_file);
    if (std::regex_search(text, loaded, page_loaded)) {
      to_load = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      seen = true;
      break;
    }
    int status = 0;
    // WNOHANG gives 0 while the child still runs, so an early end fails at once with its error
    // output instead of using up the 60 seconds.
    ASSERT_EQ(::waitpid(app.pid, &status, WNOHANG), 0) << "varn ended early: " << read_text(temp.path() / "stderr.txt");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(seen) << read_text(log_file) << read_text(temp.path() / "stderr.txt");
  auto log_text = read_text(log_file);
  EXPECT_NE(log_text.find("VARN starting version=0.1.0-alpha"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("arch=x86_64"), std::string::npos);

  // The window: titled VARN, 1440 × 900.
  auto tree = run_capture("xwininfo -root -tree");
  // Group 1 is the window's id, 2 its width and 3 its height. The matches point into `tree`, which
  // must stay alive and unchanged while they are read.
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

  long main_kb = pss_kb(app.pid), web_kb = 0, network_kb = 0, other_kb = 0;
  for (const auto& [pid, name] : descendants(app.pid)) {
    long kb = pss_kb(pid);
    // Linux cuts command names in /proc to 15 characters, so "WebKitWebProcess" shows up as
    // "WebKitWebProces" and needs the second test.
    if (name.find("WebProcess") != std::string::npos || name.find("WebKitWebProces") != std::string::npos) {
      web_kb += kb;
    } else if (name.find("Network") != std::string::npos) {
      network_kb += kb;
    } else {
      other_kb += kb;
    }
  }
  EXPECT_GT(main_kb, 0);
  EXPECT_GT(web_kb, 0) << "the page runs in a web process of its own";
  std::printf("varn idle PSS: main %.1f MB, web %.1f MB, network %.1f MB, other %.1f MB, total %.1f MB\n",
              main_kb / 1024.0, web_kb / 1024.0, network_kb / 1024.0, other_kb / 1024.0,
              (main_kb + web_kb + network_kb + other_kb) / 1024.0);
  std::printf("varn start to first page load: %lld ms\n", static_cast<long long>(to_load.count()));
  std::printf("screenshot: %s\n", shot.c_str());

  int status = app.stop();
  // The program must die of the signal itself; a normal exit after SIGTERM would fail here.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(VarnProgram, EndsWithStatus101AndOneLineWhenTheWindowCannotStart) {
  Temp temp;
  Child app;
  app.pid = spawn({VARN_BINARY}, data_folders(temp.path()), {"DISPLAY", "WAYLAND_DISPLAY"}, temp.path() / "stderr.txt");
  ASSERT_GT(app.pid, 0);
  int status = 0;
  ::waitpid(app.pid, &status, 0);
  // Already reaped by the wait above, so the destructor has to leave this number alone.
  app.pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  auto text = read_text(temp.path() / "stderr.txt");
  std::vector<std::string> ours;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Other lines in the error output are ignored; just those with this prefix are counted.
    if (line.rfind("failed to start VARN", 0) == 0) ours.push_back(line);
  }
  ASSERT_EQ(ours.size(), 1u) << text;
  EXPECT_EQ(ours[0], "failed to start VARN: cannot open the display");
}

}  // namespace
