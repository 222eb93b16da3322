// What calls cost varn-headless in memory, each peak (the resident set's high-water mark) beside
// its goal; "Before" is what was measured before the calls in flight were bounded and long paths
// refused:
//
// - 400 `open_server` calls with a path of 1 MiB (many short components), written without
//   waiting for any answer. Goal: under 200 MB. Before: past 2 GB in 3.2 s with 2 answers out,
//   where this bench stops a run (elsewhere 3 GB in 3.4 s, and once 22.8 GB before the kernel's
//   out-of-memory killer ended it).
// - One `open_server` call with a path of 15 MiB. Goal: under 50 MB. Before: 1.5 GB and 8 s
//   (elsewhere 0.6 to 1.6 GB and 2 to 5 s), answered "VARN couldn't read that folder".
//
// A run whose resident set passes 2 GB is stopped there, so the machine never runs out of memory.
//
//   bin/varn-calls-bench [another varn-headless to measure, such as an older build's]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varn/test_support/temp_folder.hpp"
#include "varn/test_support/window_processes.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = varn::test_support;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr long kCeilingKib = 2L << 20;  // 2 GiB

// A legal absolute path of `bytes` bytes: "/a/a/…/a".
std::string path_of(std::size_t bytes) {
  std::string path;
  path.reserve(bytes);
  while (path.size() + 2 <= bytes) path += "/a";
  if (path.size() < bytes) path += "a";
  return path;
}

std::string open_line(int id, const std::string& path) {
  return "{\"id\":" + std::to_string(id) + R"(,"cmd":"open_server","args":{"path":")" + path + "\"}}\n";
}

// varn-headless as a child. Lines are written from a thread of their own, so a host that stops
// reading holds back only that thread; the answers are counted as their lines end.
class Headless {
 public:
  Headless(const fs::path& data, const char* program) {
    for (const auto& [name, value] : ts::data_folders(data)) fs::create_directories(value);
    const ts::PipedProgram started = ts::spawn_piped({program}, ts::data_folders(data));
    if (started.pid < 0) std::abort();
    pid_ = started.pid;
    in_ = started.input;
    out_ = started.output;
    reader_ = std::thread([this] { read_loop(); });
  }
  ~Headless() {
    ::kill(pid_, SIGKILL);
    if (writer_.joinable()) writer_.join();
    ::close(in_);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
    ::close(out_);
  }

  // Writes `count` lines made by `line(i)` without waiting for answers.
  template <class Line>
  void pipeline(int count, Line line) {
    if (writer_.joinable()) writer_.join();
    writer_ = std::thread([this, count, line] {
      for (int i = 1; i <= count; ++i) {
        const std::string text = line(i);
        for (std::size_t at = 0; at < text.size();) {
          const ssize_t n = ::write(in_, text.data() + at, text.size() - at);
          if (n <= 0) return;  // the host is gone
          at += static_cast<std::size_t>(n);
        }
      }
    });
  }

  // Waits until `count` answers are out, the host has passed the ceiling, or it has ended.
  // True when every answer came.
  bool wait_answers(int count) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (answers_ >= count) return true;
      if (ended_ || peak_kib() > kCeilingKib) return false;
      changed_.wait_for(lock, 20ms);
    }
  }

  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  int refused_as_too_long() {
    std::lock_guard lock(mutex_);
    return too_long_;
  }

  long peak_kib() const { return ts::status_kb(pid_, "VmHWM:"); }

 private:
  void read_loop() {
    std::vector<char> chunk(1 << 16);
    std::string line;
    for (;;) {
      const ssize_t n = ::read(out_, chunk.data(), chunk.size());
      if (n <= 0) break;
      for (ssize_t at = 0; at < n; ++at) {
        if (chunk[at] != '\n') {
          if (line.size() < 4096) line.push_back(chunk[at]);
          continue;
        }
        if (line.rfind("{\"id\":", 0) == 0) {
          std::lock_guard lock(mutex_);
          ++answers_;
          if (line.find("That path is too long") != std::string::npos) ++too_long_;
          changed_.notify_all();
        }
        line.clear();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_, writer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int answers_ = 0;
  int too_long_ = 0;
  bool ended_ = false;
};

struct Figure {
  long idle_kib = 0;
  long peak_kib = 0;
  double seconds = 0;
  int answers = 0;
  int too_long = 0;
  bool complete = false;
};

Figure run(const char* program, const fs::path& data, int calls, std::size_t path_bytes) {
  const std::string path = path_of(path_bytes);
  Headless host(data, program);
  // One answer first: the host is up, and its high-water mark so far is the idle figure.
  host.pipeline(1, [](int) { return std::string(R"({"id":0,"cmd":"about","args":{}})") + "\n"; });
  if (!host.wait_answers(1)) std::abort();
  Figure figure;
  figure.idle_kib = host.peak_kib();
  const auto start = Clock::now();
  host.pipeline(calls, [&path](int i) { return open_line(i, path); });
  figure.complete = host.wait_answers(calls + 1);
  figure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figure.peak_kib = host.peak_kib();
  figure.answers = host.answers() - 1;
  figure.too_long = host.refused_as_too_long();
  return figure;
}

void report(const char* what, const Figure& f, int calls, double goal_mb) {
  const double peak_mb = static_cast<double>(f.peak_kib) / 1024.0;
  std::printf("%s\n", what);
  std::printf("  peak resident %.1f MB (%.1f MB once up), goal under %.0f MB: %s\n", peak_mb,
              static_cast<double>(f.idle_kib) / 1024.0, goal_mb, peak_mb < goal_mb && f.complete ? "met" : "missed");
  std::printf("  %d of %d answered in %.2f s, %d refused as too long%s\n", f.answers, calls, f.seconds, f.too_long,
              f.complete ? "" : " (stopped past 2 GB)");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a host stopped past the ceiling closes its input
  const char* program = argc > 1 ? argv[1] : VARN_HEADLESS;
  std::printf("measuring %s\n", program);
  const ts::TempFolder folder("varn-calls-bench");
  report("400 pipelined open_server calls with a 1 MiB path",
         run(program, folder.path() / "pipelined", 400, std::size_t{1} << 20), 400, 200);
  report("one open_server call with a 15 MiB path", run(program, folder.path() / "one", 1, std::size_t{15} << 20), 1,
         50);
  return 0;
}
