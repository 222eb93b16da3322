// A console flood end to end: varn-headless with the fake server, read by a client that
// falls far behind, as a busy page would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/headless_process.hpp"
#include "varn/platform/process.hpp"
#include "varn/supervisor/supervisor.hpp"
#include "varn/test_support/flooding_java.hpp"

using namespace varn::desktop::testing_support;
using namespace std::chrono_literals;
using varn::json::Value;

namespace {

// varn-headless whose output is read in 64 KiB pieces, with a pause after each while
// `slow` is on. Console line events are only counted (their seq checked for order);
// everything else is kept.
class FloodClient {
 public:
  explicit FloodClient(const fs::path& data) {
    varn::platform::ProcessSpec spec;
    spec.program = "/usr/bin/env";
    spec.args = {"LOCALAPPDATA=" + data.string(), "APPDATA=" + data.string(), "USERPROFILE=" + data.string(),
                 VARN_HEADLESS};
    child_ = varn::platform::spawn_process(spec);
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    reader_ = std::thread([this] { read(); });
  }
  ~FloodClient() {
    in_.close();
    slow_ = false;
    if (child_) child_->wait();
    if (reader_.joinable()) reader_.join();
  }

  void slow(bool on) { slow_ = on; }

  // Sends a request without waiting for its answer; its id.
  int send(const std::string& cmd, Value args = Value::object()) {
    const int id = ++next_id_;
    Value request = Value::object();
    request["id"] = id;
    request["cmd"] = cmd;
    request["args"] = std::move(args);
    (void)in_.write_all(varn::json::dump_compact(request) + "\n");  // a gone harness shows in the answers
    return id;
  }
  Value answer(int id, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return answers_.contains(id); });
    return answers_.contains(id) ? answers_[id] : Value();
  }
  Value call(const std::string& cmd, Value args = Value::object(), std::chrono::seconds limit = 120s) {
    return answer(send(cmd, std::move(args)), limit);
  }

  bool wait_for_event(const std::string& type, const std::string& to = "", std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (e["type"] == type && (to.empty() || e["to"] == to)) return true;
      return false;
    });
  }

  // The supervisor events other than console lines, in order.
  std::vector<Value> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::uint64_t lagged() {
    std::lock_guard lock(mutex_);
    return lagged_;
  }
  std::uint64_t lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool lines_in_order() {
    std::lock_guard lock(mutex_);
    return in_order_;
  }
  // The seqs skipped between the console lines received.
  std::uint64_t seq_gaps() {
    std::lock_guard lock(mutex_);
    return gaps_;
  }

 private:
  void read() {
    std::string pending;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      auto n = out_.read(buffer);
      if (!n || *n == 0) break;
      pending.append(buffer.data(), *n);
      std::size_t start = 0, nl;
      while ((nl = pending.find('\n', start)) != std::string::npos) {
        take(std::string_view(pending).substr(start, nl - start));
        start = nl + 1;
      }
      pending.erase(0, start);
      if (slow_) std::this_thread::sleep_for(20ms);
    }
  }

  void take(std::string_view line) {
    const auto head = line.substr(0, 64);
    if (head.find(R"("event":"supervisor:event")") != std::string_view::npos &&
        head.find(R"("type":"line")") != std::string_view::npos) {
      const auto at = line.find(R"("seq":)");
      const std::uint64_t seq = at == std::string_view::npos ? 0 : std::stoull(std::string(line.substr(at + 6, 20)));
      const auto flood = line.find("]: flood line ");
      std::lock_guard lock(mutex_);
      if (lines_ > 0 && seq <= last_seq_) in_order_ = false;
      if (lines_ > 0 && seq > last_seq_) gaps_ += seq - last_seq_ - 1;
      last_seq_ = seq;
      ++lines_;
      if (flood != std::string_view::npos) last_flood_ = std::stol(std::string(line.substr(flood + 14, 20)));
      return;
    }
    Value v = varn::json::parse(line);
    std::lock_guard lock(mutex_);
    if (v.contains("id") && v["id"].is_number()) {
      answers_[v["id"].get<int>()] = v;
    } else if (v.value("event", "") == "supervisor:lagged") {
      lagged_ += v["payload"].get<std::uint64_t>();
    } else if (v.value("event", "") == "supervisor:event") {
      events_.push_back(v["payload"]);
      events_.back()["after_flood_line"] = last_flood_;  // the newest "flood line" seen before it
    }
    changed_.notify_all();
  }

  std::unique_ptr<varn::platform::ChildProcess> child_;
  varn::platform::PipeWriter in_;
  varn::platform::PipeReader out_;
  std::thread reader_;
  std::atomic<bool> slow_{false};
  std::atomic<int> next_id_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Value> answers_;
  std::vector<Value> events_;
  std::uint64_t lagged_ = 0, lines_ = 0, last_seq_ = 0, gaps_ = 0;
  long last_flood_ = -1;
  bool in_order_ = true;
};

Value args_with(const std::string& key, const std::string& value) {
  Value a = Value::object();
  a[key] = value;
  return a;
}

}  // namespace

TEST(ConsoleFlood, AClientFarBehindABurstGetsEveryLifecycleEventAndTheStateItWouldShowIsTheTrueOne) {
  ScratchDir dir("flood");
  fs::path server = make_fake_server(dir.path(), "Flood", "eula=true");
  FloodClient app(dir.path() / "data");
  ASSERT_EQ(app.call("open_server", args_with("path", server.string()))["ok"], true);
  ASSERT_EQ(app.call("start_server")["ok"], true);
  ASSERT_TRUE(app.wait_for_event("state_changed", "running"));

  app.slow(true);
  // The stop comes in the middle of the burst: its state change and its progress reports
  // have the rest of the burst behind them.
  const int flood = app.send("send_command", args_with("command", "fake-flood 1000000"));
  std::this_thread::sleep_for(300ms);
  const int stop = app.send("stop_server");
  ASSERT_EQ(app.answer(flood)["ok"], true);
  Value stopped = app.answer(stop);  // once the flood is out and the server has stopped
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  app.slow(false);
  Value state = app.call("server_state");
  ASSERT_EQ(state["ok"], true);
  ASSERT_TRUE(app.wait_for_event("exited"));  // the bridge may still be catching up

  EXPECT_GT(app.lagged(), 0u) << "the client kept up: the burst proved nothing";
  EXPECT_TRUE(app.lines_in_order());
  // Every line missing between two that came is counted in a lag report.
  EXPECT_GT(app.seq_gaps(), 0u);
  EXPECT_LE(app.seq_gaps(), app.lagged());
  // The page sets its state from each state change and asks for it again after every lag:
  // the last it applies is the last state change, or the answer after the last lag.
  std::vector<std::string> course;
  std::string last_state;
  std::vector<double> waited;  // of each stop progress report
  for (const auto& e : app.events()) {
    const std::string type = e["type"].get<std::string>();
    if (type == "stop_progress")
      waited.push_back(e["waited"]["secs"].get<double>() + e["waited"]["nanos"].get<double>() / 1e9);
    if (type == "state_changed") {
      last_state = e["to"].get<std::string>();
      course.push_back(e["from"].get<std::string>() + ">" + last_state);
      // The stop was taken while the burst went on, not once it was over.
      if (last_state == "stopping") {
        EXPECT_LT(e["after_flood_line"].get<long>(), 900000);
      }
    }
    if (type == "spawned" || type == "ready" || type == "exited") course.push_back(type);
  }
  EXPECT_EQ(course, (std::vector<std::string>{"never_started>starting", "spawned", "starting>running", "ready",
                                              "running>stopping", "stopping>stopped", "exited"}));
  EXPECT_EQ(last_state, "stopped");
  // One progress report a second while the burst held the stop up, none of them missing: each
  // is due a second after the one before, so a lost one leaves a gap of two seconds at least,
  // while a late one (a busy machine's) leaves less.
  ASSERT_FALSE(waited.empty());
  for (std::size_t i = 1; i < waited.size(); ++i) EXPECT_LT(waited[i] - waited[i - 1], 2.0) << i;
  EXPECT_EQ(state["value"]["state"], "stopped");
}

TEST(ConsoleFlood, AForceStopWhileHelpersFloodTheConsoleEndsTheServerWithinASecondAndAnswersAfterABoundedDrain) {
  ScratchDir dir("flood-kill");
  fs::path server = make_fake_server(dir.path(), "Flood", "eula=true");
  // The pinned Java starts helpers in the server's process group that write without pause
  // to its standard output and error (a plugin stuck in a logging loop would do that).
  const fs::path java = varn::test_support::write_flooding_java(dir.path(), VARN_JAVA);
  FloodClient app(dir.path() / "data");
  ASSERT_EQ(app.call("open_server", args_with("path", server.string()))["ok"], true);
  Value pin = Value::object();
  pin["heapMb"] = 512;
  pin["javaPath"] = java.string();
  ASSERT_EQ(app.call("set_launch_settings", pin)["ok"], true);
  ASSERT_EQ(app.call("start_server")["ok"], true);
  for (int i = 0; i < 1200 && app.call("server_state")["value"]["state"] != "running"; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(app.call("server_state")["value"]["state"], "running");
  std::optional<std::uint32_t> pid;
  for (const auto& e : app.events())
    if (e["type"] == "spawned") pid = e["pid"].get<std::uint32_t>();
  ASSERT_TRUE(pid);
  auto process = varn::platform::ProcessHandle::open(*pid);
  ASSERT_TRUE(process);
  for (int i = 0; i < 3000 && app.lines() < 100000; ++i) std::this_thread::sleep_for(10ms);

  const auto asked = std::chrono::steady_clock::now();
  std::atomic<bool> answered{false};
  Value killed;
  std::thread kill([&] {
    killed = app.call("kill_server");
    answered = true;
  });
  while (process->alive() && std::chrono::steady_clock::now() - asked < 30s) std::this_thread::sleep_for(10ms);
  const auto gone = std::chrono::steady_clock::now();
  kill.join();
  const auto answer = std::chrono::steady_clock::now();
  EXPECT_LT(gone - asked, 1s) << "the server was still running";
  EXPECT_EQ(killed["ok"], true) << killed.dump();
  EXPECT_EQ(killed["value"], "Server did not shut down and was force stopped");
  // The answer comes once the run has ended, after the drain's deadline. The helpers write
  // until the run's end kills their group, so a drain without that deadline never answers;
  // the slack over the drain is for a machine busy with the rest of the suite, where the
  // answer also waits behind the flood's events on the harness's output.
  EXPECT_LT(answer - gone, varn::supervisor::DRAIN_TIMEOUT + 10s);
}
