// A windowed program started from a test or a benchmark with fresh data folders, and the memory
// it and the web-view processes below it hold, read from /proc.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "varn/test_support/files.hpp"

extern char** environ;

namespace varn::test_support {

// The variables that put the program's settings, logs and web-view data under `root`: each
// names a folder.
inline std::map<std::string, std::string> data_folders(const std::filesystem::path& root) {
  return {{"APPDATA", (root / "roaming").string()},
          {"LOCALAPPDATA", (root / "local").string()},
          {"HOME", (root / "home").string()},
          {"XDG_DATA_HOME", (root / "home/.local/share").string()},
          {"XDG_CACHE_HOME", (root / "home/.cache").string()},
          {"XDG_CONFIG_HOME", (root / "home/.config").string()}};
}

// The environment of a program started on the data folders under `root`: those, and its debug
// log on (the page-load line is logged at debug).
inline std::map<std::string, std::string> data_environment(const std::filesystem::path& root) {
  auto env = data_folders(root);
  env["VARN_LOG"] = "warn,varn=debug";
  return env;
}

struct SpawnOptions {
  std::map<std::string, std::string> set = {};  // over this process's environment
  std::vector<std::string> unset = {};
  std::filesystem::path standard_input = {};   // empty: this process's
  std::filesystem::path standard_output = {};  // empty: this process's
  std::filesystem::path standard_error = {};
};

namespace detail {

// This process's environment with `unset` taken out and `set` over it, as execve takes it.
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& set,
                                                 const std::vector<std::string>& unset = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : unset) env.erase(name);
  for (const auto& [k, v] : set) env[k] = v;
  std::vector<std::string> text;
  for (const auto& [k, v] : env) text.push_back(k + "=" + v);
  return text;
}

inline pid_t spawn_with(const std::vector<std::string>& argv, std::vector<std::string> env_text,
                        const posix_spawn_file_actions_t& actions) {
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0 ? pid : -1;
}

}  // namespace detail

// Starts argv[0] (a path) with `options`; its process id, or -1.
inline pid_t spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.standard_input.empty())
    posix_spawn_file_actions_addopen(&actions, 0, options.standard_input.c_str(), O_RDONLY, 0);
  if (!options.standard_output.empty())
    posix_spawn_file_actions_addopen(&actions, 1, options.standard_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options.standard_error.empty())
    posix_spawn_file_actions_addopen(&actions, 2, options.standard_error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = detail::spawn_with(argv, detail::environment_with(options.set, options.unset), actions);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A program started with its standard input and output on pipes: its process id (-1 when it
// could not start) and this side's ends, the writing one to its input and the reading one from
// its output.
struct PipedProgram {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};

// Starts argv[0] (a path) with `set` over this process's environment and its standard input and
// output on pipes.
inline PipedProgram spawn_piped(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  PipedProgram program{detail::spawn_with(argv, detail::environment_with(set), actions), in[1], out[0]};
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (program.pid < 0) {
    ::close(program.input);
    ::close(program.output);
    return {};
  }
  return program;
}

// Proportional set size in kB from /proc/<pid>/smaps_rollup; 0 when unreadable.
inline long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  return 0;
}

// A kB figure of /proc/<pid>/status, such as "VmHWM:" or "VmRSS:"; 0 when unreadable.
inline long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}

// Memory only this process holds (private clean and dirty pages), in kB.
inline long uss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long kb = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      kb += std::stol(line.substr(line.find(':') + 1));
  return kb;
}

// Every process below `root`, with its command name.
inline std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
  std::map<pid_t, std::pair<pid_t, std::string>> table;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = slurp(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    table[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  std::vector<std::pair<pid_t, std::string>> out;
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

// The PSS of a windowed program and of the processes below it by kind, in MB.
struct WindowMemory {
  double main = 0, web = 0, network = 0, other = 0;
  double web_private = 0;  // what the web processes hold alone
  double total() const { return main + web + network + other; }
};

inline WindowMemory window_memory(pid_t pid) {
  WindowMemory m;
  m.main = pss_kb(pid) / 1024.0;
  for (const auto& [child, name] : descendants(pid)) {
    double mb = pss_kb(child) / 1024.0;
    // The engine's web process names itself WebKitWebProcess, cut to 15 characters by the kernel.
    if (name.find("WebProces") != std::string::npos) {
      m.web += mb;
      m.web_private += uss_kb(child) / 1024.0;
    } else if (name.find("Network") != std::string::npos) {
      m.network += mb;
    } else {
      m.other += mb;
    }
  }
  return m;
}

}  // namespace varn::test_support
