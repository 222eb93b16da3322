// Small server folders made by the tests, and helpers to look at what a backup left.
#pragma once

#include "varn/backup/consistency.hpp"
#include "varn/backup/create.hpp"
#include "varn/platform/clock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "varn/test_support/private_mounts.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace varn::backup::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// The names in a folder, sorted (not recursive).
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each file below `folder` by its relative path, with its bytes (a link as "-> " and its
// target), and with `folders` every folder too, as "(folder)". The paths are taken as they are
// listed: resolving each one again would cost a look at every folder above it.
inline std::map<std::string, std::string> tree_of(const fs::path& folder, bool folders = false) {
  std::map<std::string, std::string> out;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator(); ++it) {
    const std::string at = it->path().lexically_relative(folder).string();
    if (it->is_symlink()) {
      out[at] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[at] = read_file(it->path());
    } else if (folders && it->is_directory()) {
      out[at] = "(folder)";
    }
  }
  return out;
}

// tree_of with every folder too.
inline std::map<std::string, std::string> tree_with_folders_of(const fs::path& folder) { return tree_of(folder, true); }

using TempFolder = test_support::TempFolder;

// The end of the program at a point of the test's choosing, as a kill ends it: nothing after
// it runs, no destructor, no flush.
inline constexpr int kEndedHere = 86;
[[noreturn]] inline void end_here() { std::_Exit(kEndedHere); }
// Runs `work` in a child process; true when the child ended in end_here().
inline bool ends_here(const std::function<void()>& work) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    std::_Exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) throw std::runtime_error("cannot run a child");
  return WIFEXITED(status) && WEXITSTATUS(status) == kEndedHere;
}

// A control whose answers the test sets, counting what it is asked.
class ScriptedControl final : public ConsistencyControl {
 public:
  bool running = false;
  bool active = false;  // starting or stopping, when not running
  std::optional<std::string> flush_error;
  std::optional<std::string> resume_error;
  bool resume_throws = false;
  int flushes = 0;
  int resumes = 0;
  bool is_running() override { return running; }
  bool is_active() override { return running || active; }
  Result<void, std::string> flush() override {
    ++flushes;
    if (flush_error) return *flush_error;
    return {};
  }
  Result<void, std::string> resume() override {
    ++resumes;
    if (resume_throws) throw std::runtime_error("console gone");
    if (resume_error) return *resume_error;
    return {};
  }
};

// A temporary folder with an empty server folder in it, a clock the test moves, and the
// request that backs it up into its own backups folder.
struct ServerFolder {
  TempFolder dir;
  fs::path folder = dir / "server";
  fs::path backups = folder / "backups";
  platform::ManualClock clock;
  ScriptedControl control;
  BackupSource source{"srv-1", "Survival", "0.1.0-alpha", "1.20.4", "paper"};

  explicit ServerFolder(std::int64_t start_ms)
      : clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(start_ms))) {
    fs::create_directories(folder);
  }

  BackupRequest request(std::string label = "nightly") {
    BackupRequest r;
    r.server_folder = folder;
    r.backups_folder = backups;
    r.label = std::move(label);
    r.source = source;
    r.control = &control;
    r.clock = &clock;
    r.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    return r;
  }
};

using test_support::in_private_mounts;
using test_support::mount_tmpfs;

}  // namespace varn::backup::testing
