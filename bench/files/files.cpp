// The file manager at scale, each figure beside the standard tool doing the same job in the same
// run, with the machine's load average:
//
// - `list_files` of a 50,000-entry folder through varn-headless, from the request line written
//   to the whole answer line read, against `find DIR -mindepth 1 -maxdepth 1 -printf
//   '%y %s %T@ %f\n' | wc -l`, which reads each entry's kind, size and time as the listing
//   does. Goals: at most 1.5 times find, and under 0.2 s.
// - varn-headless's memory (resident set) idle and after 20 listings of a 200,000-entry folder.
//   Goal: at most idle + 100 MB.
// - `disk_usage` through varn-headless of a server whose world holds 200,000 files (and whose
//   backups folder a few archives), from the request line written to the answer read, against
//   one `du -sb` of the whole server folder, both warm. Goal: at most 1.0 times du.
//
//   bin/varn-files-bench [rounds, default 10]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

void make_file(const fs::path& path, off_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) std::abort();
  ::close(fd);
}

void make_flat_folder(const fs::path& dir, int count) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) make_file(dir / ("Entry-" + std::to_string(i) + ".dat"), i % 4096);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[96];
  std::snprintf(text, sizeof text, "load average %.2f, %.2f, %.2f on %u cores", one, five, fifteen,
                std::thread::hardware_concurrency());
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double seconds_of(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const char* verdict(bool met) { return met ? "met" : "missed"; }

// varn-headless as a child: request lines in, and for each answer line the time it was read
// whole, its length and whether it resolved. The answers are not kept: one is 25 MB.
class Headless {
 public:
  explicit Headless(const fs::path& data) {
    for (const auto& [name, value] : ts::data_folders(data)) fs::create_directories(value);
    const ts::PipedProgram started = ts::spawn_piped({VARN_HEADLESS}, ts::data_environment(data));
    if (started.pid < 0) std::abort();
    pid_ = started.pid;
    in_ = started.input;
    out_ = started.output;
    reader_ = std::thread([this] { read_loop(); });
  }
  ~Headless() {
    ::close(in_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
    ::close(out_);
  }

  struct Answer {
    Clock::time_point at;
    std::size_t bytes = 0;
    bool ok = false;
  };

  // Sends one call and waits for its answer.
  Answer call(int id, const std::string& cmd, const std::string& args_json, Clock::time_point* sent = nullptr) {
    const std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args_json + "}\n";
    if (sent) *sent = Clock::now();
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 120s, [&] { return answers_.count(id) > 0; })) {
      std::fprintf(stderr, "varn-headless did not answer %s\n", cmd.c_str());
      std::abort();
    }
    return answers_[id];
  }

  long resident_kib() const { return ts::status_kb(pid_, "VmRSS:"); }

 private:
  void read_loop() {
    std::vector<char> chunk(1 << 20);
    std::string head;  // the start of the line being read
    std::size_t length = 0;
    for (;;) {
      const ssize_t n = ::read(out_, chunk.data(), chunk.size());
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const char* end = static_cast<const char*>(std::memchr(chunk.data() + at, '\n', n - at));
        const std::size_t take = (end ? end - chunk.data() : n) - at;
        if (head.size() < 64) head.append(chunk.data() + at, std::min<std::size_t>(take, 64 - head.size()));
        length += take;
        at += static_cast<ssize_t>(take);
        if (!end) break;
        ++at;
        int id = 0;
        if (std::sscanf(head.c_str(), "{\"id\":%d,", &id) == 1) {
          std::lock_guard lock(mutex_);
          answers_[id] = Answer{Clock::now(), length, head.find("\"ok\":true") != std::string::npos};
          changed_.notify_all();
        }
        head.clear();
        length = 0;
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Answer> answers_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const ts::TempFolder folder("varn-files-bench");
  const fs::path server = folder.path() / "server";
  fs::create_directories(server);
  std::ofstream(server / "server.properties") << "server-port=0\n";
  std::ofstream(server / "eula.txt") << "eula=true\n";
  fs::copy_file(VARN_FAKE_SERVER_JAR, server / "server.jar");
  make_flat_folder(server / "flat", 50'000);
  make_flat_folder(server / "huge", 200'000);
  // A second server for the disk usage: its world 200,000 files in 20 folders of 10 folders of
  // 1,000 files, a little depth as a world has, and a few archives in its backups folder.
  const fs::path measured = folder.path() / "measured";
  fs::create_directories(measured / "backups");
  std::ofstream(measured / "server.properties") << "server-port=0\n";
  fs::copy_file(VARN_FAKE_SERVER_JAR, measured / "server.jar");
  for (int a = 0; a < 20; ++a)
    for (int b = 0; b < 10; ++b) {
      const fs::path dir = measured / "world" / ("region-" + std::to_string(a)) / ("r." + std::to_string(b));
      fs::create_directories(dir);
      for (int c = 0; c < 1000; ++c) make_file(dir / ("c." + std::to_string(c) + ".mca"), (a * 7 + b * 13 + c) % 8192);
    }
  for (int i = 0; i < 5; ++i) make_file(measured / "backups" / ("backup-" + std::to_string(i) + ".zip"), 1 << 20);
  std::printf("at the start: %s\n", load_average().c_str());

  {
    Headless headless(folder.path() / "data");
    const std::string open_args = "{\"path\":\"" + server.string() + "\"}";
    if (!headless.call(1, "open_server", open_args).ok) {
      std::fprintf(stderr, "varn-headless could not open the server folder\n");
      return 1;
    }
    int id = 10;
    headless.call(++id, "list_files", R"({"path":""})");
    const long idle_kib = headless.resident_kib();

    // The command path at 50,000 entries, both sides on a warm folder.
    const std::string find = "find '" + (server / "flat").string() +
                             "' -mindepth 1 -maxdepth 1 -printf '%y %s %T@ %f\\n' | wc -l > /dev/null";
    seconds_of(find);
    headless.call(++id, "list_files", R"({"path":"flat"})");
    std::vector<double> ours, theirs;
    std::size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      Clock::time_point sent;
      const auto answer = headless.call(++id, "list_files", R"({"path":"flat"})", &sent);
      if (!answer.ok) std::abort();
      bytes = answer.bytes;
      ours.push_back(std::chrono::duration<double>(answer.at - sent).count());
      theirs.push_back(seconds_of(find));
    }
    const double o = median(ours), f = median(theirs);
    std::printf("list_files of 50,000 entries through varn-headless, median of %d (%.1f MB answer): %.3f s\n", rounds,
                bytes / 1e6, o);
    std::printf("  find -printf '%%y %%s %%T@ %%f\\n' | wc -l: %.3f s\n", f);
    std::printf("  ratio %.2f (goal at most 1.5: %s); time goal under 0.2 s: %s\n", o / f, verdict(o / f <= 1.5),
                verdict(o < 0.2));

    // Memory after big listings, back near idle.
    for (int r = 0; r < 20; ++r)
      if (!headless.call(++id, "list_files", R"({"path":"huge"})").ok) std::abort();
    std::this_thread::sleep_for(1s);
    const long after_kib = headless.resident_kib();
    std::printf("varn-headless resident memory: idle %.1f MB, after 20 listings of 200,000 entries %.1f MB\n",
                idle_kib / 1024.0, after_kib / 1024.0);
    std::printf("  growth %.1f MB (goal at most 100 MB: %s)\n", (after_kib - idle_kib) / 1024.0,
                verdict(after_kib - idle_kib <= 100 * 1024));
  }

  {
    Headless headless(folder.path() / "data-measured");
    if (!headless.call(1, "open_server", "{\"path\":\"" + measured.string() + "\"}").ok) {
      std::fprintf(stderr, "varn-headless could not open the measured server folder\n");
      return 1;
    }
    const std::string du = "du -sb '" + measured.string() + "' > /dev/null";
    seconds_of(du);
    int id = 10;
    headless.call(++id, "disk_usage", "{}");
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
      Clock::time_point sent;
      const auto answer = headless.call(++id, "disk_usage", "{}", &sent);
      if (!answer.ok) std::abort();
      ours.push_back(std::chrono::duration<double>(answer.at - sent).count());
      theirs.push_back(seconds_of(du));
    }
    const double o = median(ours), d = median(theirs);
    std::printf("disk_usage of a server with a 200,000-file world through varn-headless, median of %d: %.3f s\n",
                rounds, o);
    std::printf("  du -sb of the server folder: %.3f s\n", d);
    std::printf("  ratio %.2f (goal at most 1.0: %s)\n", o / d, verdict(o / d <= 1.0));
  }
  std::printf("at the end: %s\n", load_average().c_str());
  return 0;
}
