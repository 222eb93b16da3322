// Console lines end to end, the path a user has: a stand-in server (line-writer, started by
// the supervisor as the server's pinned Java) writes lines through a large buffer at paced
// rates and in bursts; they go through the pipe readers, the run, the broadcast, the real
// event bridge and varn-headless's output to this program, which counts the line events it
// receives by their `seq`, the seqs skipped between them and the lag reported (every skipped
// seq must be covered by a lag report). The yardstick is the same child writing the same
// lines into `wc -l`, measured in the same run. Also shown: when the writer's last line left
// it ("taken": the supervisor had read everything by then) and the processor time
// varn-headless spent per line sent, a figure a loaded machine changes less than the times.
//
//   varn-bench-console-flood [lines per paced run, default 200000] [burst lines, default 1000000]
//
// Goals: lossless at a sustained 200,000 lines/s; the last line of a 1,000,000-line burst
// within 1 s of the yardstick's time.
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "varn/json/json.hpp"
#include "varn/platform/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using varn::json::Value;

namespace {

// One flood as it arrived, by the `seq` of its line events.
struct Flood {
  long sent = 0;
  long delivered = 0;
  long last_index = -1;
  std::uint64_t first_seq = 0, last_seq = 0;
  std::uint64_t gaps = 0;  // seqs skipped between delivered lines
  bool in_order = true;
  Clock::time_point asked, first, last;
};

// Processor time of a process so far (user and system), in seconds.
double cpu_seconds(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class Headless {
 public:
  explicit Headless(const fs::path& data) {
    varn::platform::ProcessSpec spec;
    spec.program = "/usr/bin/env";
    spec.args = {"LOCALAPPDATA=" + data.string(), "APPDATA=" + data.string(), "USERPROFILE=" + data.string(),
                 VARN_HEADLESS};
    child_ = varn::platform::spawn_process(spec);
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    reader_ = std::thread([this] { read(); });
  }
  ~Headless() {
    in_.close();
    child_->wait();
    reader_.join();
  }

  Value call(const std::string& cmd, Value args = Value::object(), std::chrono::seconds limit = 120s) {
    const int id = ++next_id_;
    Value request = Value::object();
    request["id"] = id;
    request["cmd"] = cmd;
    request["args"] = std::move(args);
    if (!in_.write_all(varn::json::dump_compact(request) + "\n")) return nullptr;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return answers_.contains(id); });
    return answers_.contains(id) ? answers_[id] : Value();
  }

  bool wait_running(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return running_; });
  }

  // Starts counting flood `id`; `sent` lines are on their way.
  void expect(long id, long sent) {
    std::lock_guard lock(mutex_);
    floods_[id].sent = sent;
    floods_[id].asked = Clock::now();
  }
  // Waits until the flood's last line came or nothing arrived for `quiet`.
  Flood wait_flood(long id, std::chrono::milliseconds quiet) {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto seen = lines_seen_;
      const bool done = changed_.wait_for(lock, quiet, [&] {
        const Flood& f = floods_[id];
        return f.last_index == f.sent - 1 || lines_seen_ != seen;
      });
      const Flood& f = floods_[id];
      if (f.last_index == f.sent - 1) break;
      if (!done) break;  // quiet: the rest is not coming
    }
    return floods_[id];
  }
  std::uint64_t lagged() {
    std::lock_guard lock(mutex_);
    return lagged_;
  }
  double cpu() const { return cpu_seconds(child_->id()); }

 private:
  void read() {
    std::string pending;
    std::vector<char> buffer(1 << 20);
    for (;;) {
      auto n = out_.read(buffer);
      if (!n || *n == 0) break;
      pending.append(buffer.data(), *n);
      std::size_t start = 0, nl;
      std::lock_guard lock(mutex_);
      while ((nl = pending.find('\n', start)) != std::string::npos) {
        take(std::string_view(pending).substr(start, nl - start));
        start = nl + 1;
      }
      pending.erase(0, start);
      changed_.notify_all();
    }
  }

  // Caller holds the lock. Line events are read by hand: parsing each as JSON would make
  // this reader the slowest part of the path. A line is counted by its seq; its text says
  // which flood it belongs to.
  void take(std::string_view line) {
    const auto head = line.substr(0, 64);
    if (head.find(R"("type":"line")") != std::string_view::npos) {
      ++lines_seen_;
      const auto seq_at = line.find(R"("seq":)");
      const auto at = line.find("]: flood ");
      if (seq_at == std::string_view::npos || at == std::string_view::npos) return;
      std::uint64_t seq = 0;
      const auto digits = line.substr(seq_at + 6, 20);
      std::from_chars(digits.data(), digits.data() + digits.size(), seq);
      long id = 0, index = 0;
      if (std::sscanf(std::string(line.substr(at + 9, 40)).c_str(), "%ld line %ld", &id, &index) != 2) return;
      Flood& f = floods_[id];
      const auto now = Clock::now();
      if (f.delivered == 0) {
        f.first = now;
        f.first_seq = seq;
      } else if (seq <= f.last_seq) {
        f.in_order = false;
      } else {
        f.gaps += seq - f.last_seq - 1;
      }
      f.last_seq = seq;
      f.last_index = index;
      f.last = now;
      ++f.delivered;
      return;
    }
    Value v = varn::json::parse(line);
    if (v.contains("id") && v["id"].is_number()) {
      answers_[v["id"].get<int>()] = v;
    } else if (v.value("event", "") == "supervisor:lagged") {
      lagged_ += v["payload"].get<std::uint64_t>();
    } else if (v.value("event", "") == "supervisor:event" && v["payload"].value("type", "") == "state_changed") {
      running_ = v["payload"]["to"] == "running";
    }
  }

  std::unique_ptr<varn::platform::ChildProcess> child_;
  varn::platform::PipeWriter in_;
  varn::platform::PipeReader out_;
  std::thread reader_;
  std::atomic<int> next_id_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Value> answers_;
  std::map<long, Flood> floods_;
  std::uint64_t lagged_ = 0, lines_seen_ = 0;
  bool running_ = false;
};

Value args(std::initializer_list<std::pair<const char*, Value>> items) {
  Value a = Value::object();
  for (const auto& [k, v] : items) a[k] = v;
  return a;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The moment the line writer wrote to `done` (CLOCK_MONOTONIC, as steady_clock), in seconds
// after `since`; -1 when it did not.
double written_at(const fs::path& done, Clock::time_point since) {
  long long ns = 0;
  for (int i = 0; i < 200 && !(std::ifstream(done) >> ns); ++i) std::this_thread::sleep_for(10ms);
  return ns ? seconds(Clock::time_point(std::chrono::nanoseconds(ns)) - since) : -1;
}

// The yardstick: the writer's lines into wc -l, wall time.
double yardstick(long rate, long count) {
  const std::string command = std::string("'") + VARN_LINE_WRITER + "' --yardstick " + std::to_string(rate) + " " +
                              std::to_string(count) + " | wc -l > /dev/null";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const long paced = argc > 1 ? std::atol(argv[1]) : 200000;
  const long burst = argc > 2 ? std::atol(argv[2]) : 1000000;

  std::string templ = (fs::temp_directory_path() / "varn-bench-flood-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return 1;
  const fs::path root = templ;
  const fs::path server = root / "server";
  fs::create_directories(server);
  fs::copy_file(VARN_FAKE_SERVER_JAR, server / "server.jar");
  std::ofstream(server / "eula.txt") << "eula=true\n";
  std::ofstream(server / "server.properties") << "server-port=0\n";

  int failures = 0;
  {
    Headless app(root / "data");
    auto ok = [&](const char* what, const Value& answer) {
      if (answer.is_object() && answer.value("ok", false)) return true;
      std::fprintf(stderr, "%s failed: %s\n", what, answer.dump().c_str());
      return false;
    };
    if (!ok("open_server", app.call("open_server", args({{"path", server.string()}})))) return 1;
    if (!ok("set_launch_settings",
            app.call("set_launch_settings", args({{"heapMb", 1024}, {"javaPath", std::string(VARN_LINE_WRITER)}}))))
      return 1;
    if (!ok("start_server", app.call("start_server")) || !app.wait_running(60s)) return 1;

    std::printf("%-16s %9s %9s %7s %8s %8s %8s %9s %11s %7s %12s\n", "run", "sent", "received", "lost %", "lagged",
                "seq gaps", "taken s", "ours s", "yardstick s", "ratio", "cpu ns/line");
    long id = 0;
    auto run = [&](const std::string& name, long rate, long count) {
      ++id;
      const auto lag_before = app.lagged();
      const double cpu_before = app.cpu();
      app.expect(id, count);
      const auto asked = Clock::now();
      app.call("send_command", args({{"command", "flood " + std::to_string(id) + " " + std::to_string(rate) + " " +
                                                     std::to_string(count)}}));
      Flood f = app.wait_flood(id, 3s);
      const double cpu = app.cpu() - cpu_before;
      const double ours = f.delivered ? seconds(f.last - asked) : -1;
      // When the writer's last line left it, that is when the supervisor had read them all.
      const double taken = written_at(server / ("flood-" + std::to_string(id) + ".done"), asked);
      const double theirs = yardstick(rate, count);
      const double lost = 100.0 * static_cast<double>(count - f.delivered) / static_cast<double>(count);
      const auto lagged = app.lagged() - lag_before;
      // Every line not received is either reported as lagged or missing from the start or
      // the end of the flood; a gap in the seqs that no lag report covers is a line lost unseen.
      const bool unaccounted = f.gaps > lagged;
      std::printf("%-16s %9ld %9ld %7.2f %8llu %8llu %8.3f %9.3f %11.3f %7.2f %12.0f%s%s\n", name.c_str(), count,
                  f.delivered, lost, static_cast<unsigned long long>(lagged), static_cast<unsigned long long>(f.gaps),
                  taken, ours, theirs, theirs > 0 ? ours / theirs : 0.0, 1e9 * cpu / static_cast<double>(count),
                  f.in_order ? "" : "  (out of order!)", unaccounted ? "  (gaps no lag report covers!)" : "");
      std::fflush(stdout);
      if (!f.in_order || unaccounted) ++failures;
      return std::pair{f, ours - theirs};
    };
    for (long rate : {10000L, 25000L, 50000L, 100000L, 200000L, 400000L}) {
      auto [f, late] = run("paced " + std::to_string(rate / 1000) + "k/s", rate, paced);
      if (rate == 200000) {
        std::printf("  paced 200k/s: %ld of %ld lines received, %s (goal: lossless)\n", f.delivered, paced,
                    f.delivered == paced ? "lossless" : "LOST SOME");
        if (f.delivered != paced) ++failures;
      }
    }
    for (int round = 1; round <= 2; ++round) {
      auto [f, late] = run("burst #" + std::to_string(round), 0, burst);
      const bool last_shown = f.last_index == burst - 1;
      std::printf("  burst #%d: last line %s, %.3f s after the yardstick's time (goal: within 1 s)\n", round,
                  last_shown ? "delivered" : "NOT delivered", late);
      if (!last_shown || late > 1.0) ++failures;
    }
    app.call("stop_server");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("%s\n", failures ? "some goals missed" : "all goals met");
  return 0;
}
