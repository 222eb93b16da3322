// Small server folders made by the tests, and helpers to look at what a backup left.
#pragma once

#include "varn/backup/consistency.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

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

// Every regular file below `folder` as relative path -> content.
inline std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) {
      out[fs::relative(it->path(), folder).string()] = "-> " + fs::read_symlink(it->path()).string();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), folder).string()] = read_file(it->path());
  }
  return out;
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "varn-backup-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A control whose answers the test sets, counting what it is asked.
class ScriptedControl final : public ConsistencyControl {
 public:
  bool running = false;
  bool active = false;  // starting or stopping, when not running
  std::optional<std::string> flush_error;
  std::optional<std::string> resume_error;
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
    if (resume_error) return *resume_error;
    return {};
  }
};

// Runs `body` in a forked child with its own mount namespace, in which `prepare(child)` may
// mount what it likes; returns what the body returned, or a text starting with "(" when the
// namespace could not be made. The child is single-threaded: give the engine no pool there.
template <class Prepare, class Body>
std::string in_private_mounts(Prepare prepare, Body body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "(no pipe)";
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    std::string out;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = std::string("(namespace: ") + std::strerror(errno) + ")";
    } else if (std::string failed = prepare(); !failed.empty()) {
      out = "(" + failed + ")";
    } else {
      out = body();
    }
    std::size_t at = 0;
    while (at < out.size()) {
      ssize_t n = write(pipe_fds[1], out.data() + at, out.size() - at);
      if (n <= 0) _exit(2);
      at += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "(child ended badly)";
  return out;
}

inline std::string mount_tmpfs(const fs::path& where, const std::string& size) {
  if (mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
    return std::string("mount: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace varn::backup::testing
