// The supervisor with real child processes: the fake Minecraft server on the machine's
// JDK, and small shell stand-ins where a case needs a process that misbehaves on purpose.
#include "varn/supervisor/supervisor.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "varn/log/log.hpp"
#include "varn/platform/process.hpp"
#include "varn/test_support/fake_server.hpp"
#include "varn/test_support/flooding_java.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace varn::supervisor;
using namespace std::chrono_literals;
namespace async = varn::async;

namespace {

// asio wants a default-constructible result, so the value travels in an optional.
template <class T>
async::Task<std::optional<T>> wrapped(async::Task<T> task) {
  co_return co_await std::move(task);
}
template <class T>
std::future<std::optional<T>> spawn_task(async::Runtime& rt, async::Task<T> task) {
  return asio::co_spawn(rt.executor(), wrapped(std::move(task)), asio::use_future);
}
template <class T>
T run_task(async::Runtime& rt, async::Task<T> task) {
  return std::move(*spawn_task(rt, std::move(task)).get());
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count_lines(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

using TempDir = varn::test_support::TempFolder;

using varn::test_support::make_fake_server_folder;

LaunchSpec fake_server_spec(const fs::path& dir) {
  LaunchSpec spec;
  spec.java = VARN_JAVA;
  spec.jar = "server.jar";
  spec.folder = dir;
  spec.jvm_args = {"-Xmx128M", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC"};
  spec.metrics_period = 300ms;
  return spec;
}

// Every event of one supervisor, read on a thread of its own until the stream ends.
class EventLog {
 public:
  // Without `keep_lines` console lines are not kept (a flood of them would fill memory).
  explicit EventLog(async::Subscription<SupervisorEvent> sub, bool keep_lines = true)
      : sub_(std::move(sub)), keep_lines_(keep_lines), reader_([this] { read(); }) {}
  ~EventLog() { reader_.join(); }  // the owner drops the supervisor first

  std::vector<SupervisorEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::uint64_t lagged() const {
    std::lock_guard lock(mutex_);
    return lagged_;
  }

  // Waits until an event satisfies `match`; the first such event.
  template <class Kind, class Match>
  requires std::invocable<Match, const Kind&> std::optional<Kind> wait_for(Match match,
                                                                           std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    std::optional<Kind> found;
    std::size_t scanned = 0;  // each wake-up looks only at what is new
    changed_.wait_for(lock, limit, [&] {
      for (; scanned < events_.size(); ++scanned) {
        if (auto* k = std::get_if<Kind>(&events_[scanned]); k && match(*k)) {
          found = *k;
          return true;
        }
      }
      return closed_;
    });
    return found;
  }
  template <class Kind>
  std::optional<Kind> wait_for(std::chrono::milliseconds limit = 60s) {
    return wait_for<Kind>([](const Kind&) { return true; }, limit);
  }
  std::optional<events::StateChanged> wait_for_state(ServerState to, std::chrono::milliseconds limit = 60s) {
    return wait_for<events::StateChanged>([to](const auto& e) { return e.to == to; }, limit);
  }
  std::optional<events::Line> wait_for_line(const std::string& prefix, std::chrono::milliseconds limit = 60s) {
    return wait_for<events::Line>([&](const auto& e) { return e.line.text.rfind(prefix, 0) == 0; }, limit);
  }
  template <class Kind>
  std::vector<Kind> all() const {
    std::vector<Kind> out;
    for (const auto& e : events())
      if (auto* k = std::get_if<Kind>(&e)) out.push_back(*k);
    return out;
  }

 private:
  void read() {
    for (;;) {
      auto item = sub_.receive_blocking();
      std::lock_guard lock(mutex_);
      if (auto* e = std::get_if<SupervisorEvent>(&item)) {
        if (!keep_lines_ && std::holds_alternative<events::Line>(*e)) continue;
        events_.push_back(std::move(*e));
      } else if (auto* lag = std::get_if<async::Lagged>(&item)) {
        lagged_ += lag->count;
      } else {
        closed_ = true;
        changed_.notify_all();
        return;
      }
      changed_.notify_all();
    }
  }

  async::Subscription<SupervisorEvent> sub_;
  bool keep_lines_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SupervisorEvent> events_;
  std::uint64_t lagged_ = 0;
  bool closed_ = false;
  std::thread reader_;
};

std::string serialize_event_text(const SupervisorEvent& event) {
  return varn::json::dump_compact(serialize_event(event));
}

class SupervisorTest : public ::testing::Test {
 protected:
  // 0: the runtime's own choice of worker threads.
  explicit SupervisorTest(unsigned workers = 0) : rt(workers) {}

  void start(LaunchSpec spec, bool keep_lines = true) {
    sup = new_supervisor(std::move(spec), rt);
    log.emplace(sup->subscribe_events(), keep_lines);
    auto started = start_process(sup);
    ASSERT_TRUE(started) << fmt_supervisor_error(started.error());
  }
  SupervisorResult<void> send(const std::string& text) { return run_task(rt, send_console_command(sup, text)); }
  SupervisorResult<ExitReport> stop() { return run_task(rt, stop_and_wait(sup)); }
  std::optional<ExitReport> kill() {
    auto report = run_task(rt, kill_and_wait(sup));
    if (!report) return std::nullopt;
    return std::move(report.value());
  }

 public:
  void TearDown() override {
    if (sup && is_active(sup->current_state())) kill();
    // The stream ends once the supervisor and its run are gone.
    sup.reset();
    log.reset();
  }

  async::Runtime rt;
  TempDir dir;
  std::shared_ptr<Supervisor> sup;
  std::optional<EventLog> log;
};

// Run as its own program by the SIGKILL test: starts the fake server in the folder named
// by the variable, has it start a child, prints both ids and waits to be killed.
int run_as_harness_if_asked() {
  const char* folder = std::getenv("VARN_SUPERVISOR_TEST_HARNESS");
  if (!folder) return 0;
  auto fail = [](const char* what) {
    std::string text = std::string("error ") + what + "\n";
    (void)!::write(1, text.data(), text.size());
    ::_exit(1);
  };
  static async::Runtime rt;
  auto sup = new_supervisor(fake_server_spec(folder), rt);
  auto sub = sup->subscribe_events();
  if (!start_process(sup)) fail("start");
  std::uint32_t server_pid = 0;
  std::string child_pid;
  bool asked = false;
  while (child_pid.empty()) {
    auto item = sub.receive_blocking();
    auto* event = std::get_if<SupervisorEvent>(&item);
    if (!event) fail("stream");
    if (auto* s = std::get_if<events::Spawned>(event)) server_pid = s->pid.value_or(0);
    if (std::holds_alternative<events::Ready>(*event) && !asked) {
      asked = true;
      if (!run_task(rt, send_console_command(sup, "fake-spawn-child"))) fail("command");
    }
    if (auto* l = std::get_if<events::Line>(event)) {
      auto at = l->line.text.find("Spawned child process ");
      if (at != std::string::npos) child_pid = l->line.text.substr(at + 22);
    }
    if (std::holds_alternative<events::Exited>(*event)) fail("exited");
  }
  std::string out = std::to_string(server_pid) + " " + child_pid + "\n";
  (void)!::write(1, out.data(), out.size());
  for (;;) ::pause();
}
const int harness_mode = run_as_harness_if_asked();

bool gone_within(const varn::platform::ProcessHandle& h, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (h.alive()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

TEST_F(SupervisorTest, RunsAServerThroughBootPlayersAndListToACleanStop) {
  make_fake_server_folder(dir.path());
  start(fake_server_spec(dir.path()));
  EXPECT_EQ(sup->current_state(), ServerState::starting);
  ASSERT_TRUE(log->wait_for<events::Ready>());
  ASSERT_TRUE(log->wait_for_state(ServerState::running));
  EXPECT_EQ(sup->current_state(), ServerState::running);

  ASSERT_TRUE(send("fake-join Alex"));
  ASSERT_TRUE(
      log->wait_for<events::Players>([](const auto& p) { return p.online == std::vector<std::string>{"Alex"}; }));
  EXPECT_EQ(sup->players_snapshot(), std::vector<std::string>{"Alex"});
  ASSERT_TRUE(send("list"));
  ASSERT_TRUE(log->wait_for<events::Line>([](const auto& l) {
    return l.line.text.find("There are 1 of a max of 20 players online: Alex") != std::string::npos;
  }));
  ASSERT_TRUE(send("fake-leave Alex"));
  ASSERT_TRUE(log->wait_for<events::Players>([](const auto& p) { return p.online.empty(); }));
  ASSERT_TRUE(log->wait_for<events::Metrics>());
  // A running server is never handed a text with a line break: it would read two commands.
  EXPECT_EQ(send("say hi\nop Mallory").error().kind, SupervisorErrorKind::InvalidCommand);

  auto report = stop();
  ASSERT_TRUE(report) << fmt_supervisor_error(report.error());
  EXPECT_EQ(report.value().outcome, ExitOutcome::clean);
  EXPECT_EQ(report.value().code, 0);
  EXPECT_TRUE(report.value().requested);
  EXPECT_FALSE(report.value().forced);
  EXPECT_TRUE(report.value().was_ready);
  EXPECT_FALSE(report.value().diagnosis);
  ASSERT_FALSE(report.value().tail.empty());
  EXPECT_NE(report.value().tail.back().text.find("All dimensions are saved"), std::string::npos);
  EXPECT_EQ(summarize_exit(report.value()), "Server stopped");
  EXPECT_EQ(sup->current_state(), ServerState::stopped);
  EXPECT_EQ(count_lines(read_file(dir.path() / "stdin.log"), "stop"), 1u);
  EXPECT_EQ(read_file(dir.path() / "stdin.log").find("Mallory"), std::string::npos);

  // Once stopped, the handle operations find no run.
  EXPECT_EQ(send("list").error().kind, SupervisorErrorKind::NotRunning);
  EXPECT_EQ(stop().error().kind, SupervisorErrorKind::NotRunning);

  ASSERT_TRUE(log->wait_for<events::Exited>());
  auto all = log->events();
  ASSERT_GE(all.size(), 4u);
  auto* first = std::get_if<events::StateChanged>(&all[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->from, ServerState::never_started);
  EXPECT_EQ(first->to, ServerState::starting);
  EXPECT_TRUE(std::holds_alternative<events::Spawned>(all[1]));
  EXPECT_EQ(std::get<events::Exited>(all.back()).report, report.value());
  auto* last_state = std::get_if<events::StateChanged>(&all[all.size() - 2]);
  ASSERT_TRUE(last_state);
  EXPECT_EQ(last_state->from, ServerState::stopping);
  EXPECT_EQ(last_state->to, ServerState::stopped);

  // Boot phases only move forward and end at ready.
  auto progress = log->all<events::BootProgress>();
  ASSERT_FALSE(progress.empty());
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].phase, progress[i - 1].phase);
  EXPECT_EQ(progress.back().phase, BootPhase::ready);
  EXPECT_EQ(progress.back().percent, 100);
  // Lines are numbered from 0 without gaps.
  auto lines = log->all<events::Line>();
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i].line.seq, i);
}

TEST_F(SupervisorTest, ACrashAfterReadinessEndsCrashedAndARestartContinuesTheNumbering) {
  make_fake_server_folder(dir.path());
  start(fake_server_spec(dir.path()));
  ASSERT_TRUE(log->wait_for_state(ServerState::running));
  ASSERT_TRUE(send("fake-join Alex"));
  ASSERT_TRUE(send("fake-crash"));
  auto exited = log->wait_for<events::Exited>();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->report.outcome, ExitOutcome::crashed);
  EXPECT_EQ(exited->report.code, 1);
  EXPECT_FALSE(exited->report.requested);
  EXPECT_EQ(summarize_exit(exited->report), "Server crashed (exit code 1)");
  EXPECT_EQ(sup->current_state(), ServerState::crashed);
  // The player online at the crash is announced gone before the exit.
  auto all = log->events();
  ASSERT_GE(all.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<events::StateChanged>(all[all.size() - 3]));
  ASSERT_TRUE(std::holds_alternative<events::Players>(all[all.size() - 2]));
  EXPECT_TRUE(std::get<events::Players>(all[all.size() - 2]).online.empty());

  const auto last_seq = log->all<events::Line>().back().line.seq;
  ASSERT_TRUE(start_process(sup));
  auto spawned_again = log->wait_for<events::Line>([&](const auto& l) { return l.line.seq > last_seq; });
  ASSERT_TRUE(spawned_again);
  EXPECT_EQ(spawned_again->line.seq, last_seq + 1);
  auto history = sup->recent_output(100000);
  ASSERT_FALSE(history.empty());
  EXPECT_GT(history.front().seq, last_seq);
  EXPECT_TRUE(sup->players_snapshot().empty());
}

TEST_F(SupervisorTest, AnExitOverTheEulaBeforeReadinessIsAFailedStartWithTheEulaDiagnosis) {
  make_fake_server_folder(dir.path(), {.eula = std::nullopt});
  start(fake_server_spec(dir.path()));
  auto exited = log->wait_for<events::Exited>();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->report.outcome, ExitOutcome::startup_failed);
  ASSERT_TRUE(exited->report.diagnosis);
  EXPECT_EQ(exited->report.diagnosis->kind, StartupFailureKind::eula_not_accepted);
  EXPECT_FALSE(exited->report.was_ready);
  EXPECT_EQ(summarize_exit(exited->report), "Minecraft EULA not accepted");
  EXPECT_TRUE(log->wait_for<events::Diagnosed>(1s));
  EXPECT_EQ(sup->current_state(), ServerState::crashed);
}

TEST_F(SupervisorTest, AServerThatIgnoresStopIsEscalatedAndEndsKilled) {
  make_fake_server_folder(dir.path(), {.switches = "ignore-stop=true\n"});
  auto spec = fake_server_spec(dir.path());
  spec.graceful_stop_timeout = 2500ms;
  start(spec);
  ASSERT_TRUE(log->wait_for_state(ServerState::running));
  auto report = stop();
  ASSERT_TRUE(report);
  EXPECT_EQ(report.value().outcome, ExitOutcome::killed);
  EXPECT_EQ(report.value().code, 1);
  EXPECT_TRUE(report.value().forced);
  EXPECT_TRUE(report.value().requested);
  EXPECT_EQ(summarize_exit(report.value()), "Server did not shut down and was force stopped");
  EXPECT_EQ(sup->current_state(), ServerState::stopped);
  EXPECT_EQ(count_lines(read_file(dir.path() / "stdin.log"), "stop"), 1u);

  auto progress = log->all<events::StopProgress>();
  ASSERT_EQ(progress.size(), 2u);  // at about 1 s and 2 s; the deadline comes before a third
  for (const auto& p : progress) EXPECT_EQ(p.timeout, 2500ms);
  EXPECT_GE(progress[0].waited, 1s);
  EXPECT_LT(progress[0].waited, progress[1].waited);
  EXPECT_EQ(log->all<events::Escalating>().size(), 1u);
}

TEST_F(SupervisorTest, AStopBeforeReadinessIsHeldForTheReadyLine) {
  // The server ignores the stop once it comes, so the timing after the ready line shows.
  make_fake_server_folder(dir.path(), {.switches = "hold-before-done=true\nignore-stop=true\n"});
  auto spec = fake_server_spec(dir.path());
  spec.deferred_stop_timeout = 60s;
  spec.graceful_stop_timeout = 3s;
  start(spec);
  ASSERT_TRUE(log->wait_for_line("[", 30s));  // booting
  auto pending = spawn_task(rt, stop_and_wait(sup));
  ASSERT_TRUE(log->wait_for_state(ServerState::stopping));
  ASSERT_TRUE(log->wait_for<events::StopProgress>());
  EXPECT_EQ(log->all<events::StopProgress>().front().timeout, 60s);
  EXPECT_EQ(count_lines(read_file(dir.path() / "stdin.log"), "stop"), 0u);

  ASSERT_TRUE(send("fake-done"));
  auto report = *pending.get();
  ASSERT_TRUE(report);
  EXPECT_EQ(report.value().outcome, ExitOutcome::killed);
  EXPECT_TRUE(report.value().was_ready);
  EXPECT_EQ(count_lines(read_file(dir.path() / "stdin.log"), "stop"), 1u);
  // Ready while stopping: readiness is announced, the state stays stopping.
  auto ready = log->wait_for<events::Ready>(1s);
  ASSERT_TRUE(ready);
  for (const auto& s : log->all<events::StateChanged>()) EXPECT_NE(s.to, ServerState::running);
  // Once the stop command is written the deadline is the ready time plus the graceful
  // limit, counted from the stop: at least 1 s (one tick came before) plus 3 s.
  auto progress = log->all<events::StopProgress>();
  auto after = std::find_if(progress.begin(), progress.end(), [](const auto& p) { return p.timeout != 60s; });
  ASSERT_NE(after, progress.end());
  EXPECT_GE(after->timeout, 4s);
  EXPECT_LT(after->timeout, 30s);
  for (auto p = after; p != progress.end(); ++p) EXPECT_EQ(p->timeout, after->timeout);
  EXPECT_EQ(log->all<events::Escalating>().size(), 1u);
}

TEST_F(SupervisorTest, AStopBeforeReadinessWithoutAReadyLineIsKilledAtTheDeferredLimit) {
  make_fake_server_folder(dir.path(), {.switches = "hold-before-done=true\n"});
  auto spec = fake_server_spec(dir.path());
  spec.deferred_stop_timeout = 2s;
  start(spec);
  ASSERT_TRUE(log->wait_for_line("[", 30s));
  auto report = stop();
  ASSERT_TRUE(report);
  EXPECT_EQ(report.value().outcome, ExitOutcome::killed);
  EXPECT_FALSE(report.value().was_ready);
  EXPECT_EQ(report.value().code, 1);
  EXPECT_EQ(count_lines(read_file(dir.path() / "stdin.log"), "stop"), 0u);
  EXPECT_EQ(log->all<events::Escalating>().size(), 1u);
}

TEST_F(SupervisorTest, KillEndsTheServerAtOnceWithoutStopProgress) {
  make_fake_server_folder(dir.path());
  start(fake_server_spec(dir.path()));
  ASSERT_TRUE(log->wait_for_state(ServerState::running));
  auto report = kill();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome, ExitOutcome::killed);
  EXPECT_TRUE(report->forced);
  EXPECT_LT(report->ran_for, 60s);
  EXPECT_TRUE(log->all<events::StopProgress>().empty());
  EXPECT_EQ(log->all<events::Escalating>().size(), 1u);
  EXPECT_EQ(count_lines(read_file(dir.path() / "stdin.log"), "stop"), 0u);
}

TEST_F(SupervisorTest, TwoStartsAtOnceLaunchOneProcess) {
  make_fake_server_folder(dir.path());
  sup = new_supervisor(fake_server_spec(dir.path()), rt);
  log.emplace(sup->subscribe_events());
  std::promise<void> go;
  auto gate = go.get_future().share();
  auto attempt = [&] {
    gate.wait();
    return start_process(sup);
  };
  auto a = std::async(std::launch::async, attempt);
  auto b = std::async(std::launch::async, attempt);
  go.set_value();
  auto ra = a.get(), rb = b.get();
  EXPECT_NE(ra.ok(), rb.ok());
  const auto& failed = ra.ok() ? rb : ra;
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, SupervisorErrorKind::AlreadyActive);
  EXPECT_EQ(fmt_supervisor_error(failed.error()), "server is already starting");
  ASSERT_TRUE(log->wait_for<events::Spawned>());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log->all<events::Spawned>().size(), 1u);
}

TEST_F(SupervisorTest, TwoStopsAtOnceWriteStopOnceAndGetEqualReports) {
  make_fake_server_folder(dir.path());
  start(fake_server_spec(dir.path()));
  ASSERT_TRUE(log->wait_for_state(ServerState::running));
  auto a = spawn_task(rt, stop_and_wait(sup));
  auto b = spawn_task(rt, stop_and_wait(sup));
  auto ra = *a.get(), rb = *b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra.value(), rb.value());
  EXPECT_EQ(ra.value().outcome, ExitOutcome::clean);
  EXPECT_EQ(count_lines(read_file(dir.path() / "stdin.log"), "stop"), 1u);
}

TEST_F(SupervisorTest, AStopDuringTheDrainIsAnsweredWithTheExitReport) {
  make_fake_server_folder(dir.path());
  start(fake_server_spec(dir.path()));
  auto spawned = log->wait_for<events::Spawned>();
  ASSERT_TRUE(spawned && spawned->pid);
  auto server = varn::platform::ProcessHandle::open(*spawned->pid);
  ASSERT_TRUE(server);
  ASSERT_TRUE(log->wait_for_state(ServerState::running));
  // A child sharing the server's output keeps the pipes open after the exit, so the
  // run drains for its full two seconds.
  ASSERT_TRUE(send("fake-spawn-child inherit"));
  auto child_line = log->wait_for<events::Line>(
      [](const auto& l) { return l.line.text.find("Spawned child process ") != std::string::npos; });
  ASSERT_TRUE(child_line);
  auto child_pid = std::stoul(child_line->line.text.substr(child_line->line.text.find("process ") + 8));
  auto child = varn::platform::ProcessHandle::open(static_cast<std::uint32_t>(child_pid));
  ASSERT_TRUE(child);

  ASSERT_TRUE(send("fake-exit 0"));
  ASSERT_TRUE(gone_within(*server, 30s));
  EXPECT_EQ(sup->current_state(), ServerState::running);  // still draining
  auto report = stop();
  ASSERT_TRUE(report) << fmt_supervisor_error(report.error());
  EXPECT_EQ(report.value().outcome, ExitOutcome::self_stopped);
  EXPECT_FALSE(report.value().requested);
  EXPECT_GE(report.value().ran_for, 2s);
  // Ending the run ended what the server left behind.
  EXPECT_TRUE(gone_within(*child, 5s));
}

TEST_F(SupervisorTest, AFloodOfAMillionLinesArrivesCompleteInOrderAndTheExitIsStillHandled) {
  make_fake_server_folder(dir.path());
  sup = new_supervisor(fake_server_spec(dir.path()), rt);
  // "flood line k" must carry seq = first + k for every k: a line lost or reordered
  // anywhere between the pipe and the run would break that. A subscriber that falls
  // behind (a busy machine) may miss events, but is told how many and sees no disorder.
  struct Seen {
    std::uint64_t flood = 0, lagged = 0;
    bool in_order = true, numbered_from_pipe_order = true;
    std::optional<std::uint64_t> offset;
    std::optional<ExitReport> report;
    std::chrono::steady_clock::time_point last_line, exited;
  } seen;
  std::thread reader([&seen, sub = sup->subscribe_events()]() mutable {
    std::optional<std::uint64_t> previous;
    for (;;) {
      auto item = sub.receive_blocking();
      if (auto* lag = std::get_if<async::Lagged>(&item)) {
        seen.lagged += lag->count;
        continue;
      }
      auto* event = std::get_if<SupervisorEvent>(&item);
      if (!event) return;
      if (auto* l = std::get_if<events::Line>(event)) {
        if (previous && l->line.seq <= *previous) seen.in_order = false;
        previous = l->line.seq;
        seen.last_line = std::chrono::steady_clock::now();
        auto at = l->line.text.find("]: flood line ");
        if (at != std::string::npos) {
          ++seen.flood;
          std::uint64_t k = std::stoull(l->line.text.substr(at + 14));
          if (!seen.offset) seen.offset = l->line.seq - k;
          if (l->line.seq - k != *seen.offset) seen.numbered_from_pipe_order = false;
        }
      } else if (auto* e = std::get_if<events::Exited>(event)) {
        seen.exited = std::chrono::steady_clock::now();
        seen.report = e->report;
      }
    }
  });
  struct JoinReader {
    SupervisorTest& test;
    std::thread& reader;
    ~JoinReader() {
      test.TearDown();  // the stream ends once the supervisor is gone
      if (reader.joinable()) reader.join();
    }
  } join_reader{*this, reader};
  ASSERT_TRUE(start_process(sup));
  for (int i = 0; i < 3000 && sup->current_state() != ServerState::running; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sup->current_state(), ServerState::running);
  ASSERT_TRUE(send("fake-flood 1000000"));
  ASSERT_TRUE(send("fake-exit 0"));
  while (is_active(sup->current_state())) std::this_thread::sleep_for(50ms);

  // The newest 20,000 lines are kept, numbered without a gap, the flood's last line last.
  auto history = sup->recent_output(100000);
  ASSERT_EQ(history.size(), 20000u);
  for (std::size_t i = 1; i < history.size(); ++i) ASSERT_EQ(history[i].seq, history[i - 1].seq + 1);
  sup.reset();
  reader.join();

  EXPECT_TRUE(seen.in_order);
  EXPECT_TRUE(seen.numbered_from_pipe_order);
  EXPECT_GT(seen.flood, 0u);
  EXPECT_GE(seen.flood + seen.lagged, 1000000u) << "lost events were not reported";
  ASSERT_TRUE(seen.offset);
  ASSERT_TRUE(seen.report);
  EXPECT_EQ(seen.report->outcome, ExitOutcome::self_stopped);
  ASSERT_FALSE(seen.report->tail.empty());
  EXPECT_NE(seen.report->tail.back().text.find("flood line 1000000 of 1000000"), std::string::npos);
  EXPECT_EQ(seen.report->tail.back().seq, *seen.offset + 1000000);
  // The end of the flood and the exit came together: the exit was not held up behind the flood's
  // delivery (seconds for a million lines). The room is a busy machine's: 2.5 s was seen at a load
  // of 16 with the reader and the run sharing processors.
  EXPECT_LT(seen.exited - seen.last_line, DRAIN_TIMEOUT + 3s);
  if (seen.lagged == 0) {
    EXPECT_EQ(seen.flood, 1000000u);
  }
}

namespace {

// Which of the server's streams a helper floods.
enum class Flooded { both, out, err };

// The flooding stand-in for java with lines of `line_length` bytes.
fs::path flooding_java(const fs::path& dir, bool helper, std::size_t line_length, Flooded streams) {
  const std::string line = "spam" + std::string(line_length > 4 ? line_length - 4 : 0, '.');
  if (!helper || streams == Flooded::both) return varn::test_support::write_flooding_java(dir, VARN_JAVA, helper, line);
  // A wrapper that starts one `yes` before it becomes java, as a stuck plugin's would.
  using varn::test_support::single_quoted;
  return varn::test_support::write_program(
      dir / "flooding-java", "#!/bin/sh\n( exec yes " + single_quoted(line) + (streams == Flooded::err ? " >&2" : "") +
                                 " ) &\nexec " + single_quoted(VARN_JAVA) + " \"$@\"\n");
}

struct FloodCase {
  const char* name;
  bool kill;    // else a stop of a server that ignores "stop"
  bool helper;  // else the server floods its console itself
  bool ready;   // else the flood comes while the server boots (every line then goes through the recognisers)
  Flooded streams = Flooded::both;
};

// Two workers, as on a two-processor machine: the run and the event reader can keep both busy.
class ConsoleFlood : public SupervisorTest, public ::testing::WithParamInterface<FloodCase> {
 protected:
  ConsoleFlood() : SupervisorTest(2) {}
};

// Reads every event on the supervisor's own runtime and writes its JSON text, as the event
// bridge does.
async::Task<void> read_on_the_runtime(async::Subscription<SupervisorEvent> sub) {
  std::string text;
  for (;;) {
    auto batch = co_await sub.receive_batch();
    for (const auto& event : batch.events) {
      text.clear();
      append_event_json(text, *event);
    }
    if (batch.closed) co_return;
  }
}

}  // namespace

TEST_P(ConsoleFlood, EndsTheServerOnTimeAndDrainsForNoLongerThanTheDrainTime) {
  const FloodCase c = GetParam();
  make_fake_server_folder(dir.path(),
                          {.switches = c.ready ? "ignore-stop=true\n" : "ignore-stop=true\nhold-before-done=true\n"});
  auto spec = fake_server_spec(dir.path());
  // Before readiness every line also goes through the start-up recognisers: long lines then
  // cost the run far more than the readers, so its line queue never runs empty.
  spec.java = flooding_java(dir.path(), c.helper, c.ready ? 4 : 2000, c.streams);
  spec.graceful_stop_timeout = 3s;
  spec.deferred_stop_timeout = 3s;
  start(spec, false);
  rt.spawn(read_on_the_runtime(sup->subscribe_events()));
  auto spawned = log->wait_for<events::Spawned>();
  ASSERT_TRUE(spawned && spawned->pid);
  auto server = varn::platform::ProcessHandle::open(*spawned->pid);
  ASSERT_TRUE(server);
  if (c.ready) {
    ASSERT_TRUE(log->wait_for_state(ServerState::running, 120s));
  }
  if (!c.helper) {
    ASSERT_TRUE(send("fake-flood 1000000000"));
  }
  // Lines pour in: every queue on the way is full.
  const std::string mark = c.helper ? "spam" : "[";
  for (int i = 0; i < 6000; ++i) {
    auto newest = sup->recent_output(1);
    if (!newest.empty() && newest[0].seq > 20000 && newest[0].text.rfind(mark, 0) == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(sup->recent_output(1).at(0).seq, 20000u);

  const auto asked = std::chrono::steady_clock::now();
  auto pending = spawn_task(rt, c.kill ? kill_and_wait(sup) : stop_and_wait(sup));
  const auto limit = c.kill ? 1s
                            : std::chrono::duration_cast<std::chrono::milliseconds>(spec.graceful_stop_timeout) + 1s;
  ASSERT_TRUE(gone_within(*server, limit)) << "still running " << limit.count() << " ms after the request";
  const auto gone = std::chrono::steady_clock::now();
  auto report = *pending.get();
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(report) << fmt_supervisor_error(report.error());
  EXPECT_EQ(report.value().outcome, ExitOutcome::killed);
  EXPECT_EQ(report.value().code, 1);
  EXPECT_TRUE(report.value().forced);
  if (!c.kill) {
    EXPECT_GE(gone - asked, c.ready ? spec.graceful_stop_timeout : spec.deferred_stop_timeout);
  }
  // The drain ends at its deadline, plus the one batch of lines queued at that moment; the room
  // beyond is a busy machine's (3.6 s seen at a load of 30 on 8 cores), while a drain without a
  // deadline never ends, since the helper writes for ever.
  EXPECT_LT(answered - gone, DRAIN_TIMEOUT + 5s);
  EXPECT_EQ(sup->current_state(), ServerState::stopped);
}

INSTANTIATE_TEST_SUITE_P(
    KillOrStop, ConsoleFlood,
    ::testing::Values(FloodCase{"KillWithAHelperWriting", true, true, true},
                      FloodCase{"KillOfAFloodingServer", true, false, true},
                      FloodCase{"StopWithAHelperWriting", false, true, true},
                      FloodCase{"StopOfAFloodingServer", false, false, true},
                      FloodCase{"KillWhileBootingWithAHelperWriting", true, true, false},
                      FloodCase{"KillWithAHelperFloodingStandardOutput", true, true, true, Flooded::out},
                      FloodCase{"KillWithAHelperFloodingStandardError", true, true, true, Flooded::err},
                      FloodCase{"StopWhileBootingWithAHelperWriting", false, true, false}),
    [](const ::testing::TestParamInfo<FloodCase>& test) { return std::string(test.param.name); });

// However long the run takes over a line (here it waits for the console history, which a
// reader of the console holds), a kill reaches the server without waiting for it.
TEST_F(SupervisorTest, AKillEndsTheServerWithinASecondWhileTheRunIsHeldUpInTheMiddleOfALine) {
  make_fake_server_folder(dir.path());
  auto spec = fake_server_spec(dir.path());
  spec.java = flooding_java(dir.path(), true, 4, Flooded::out);
  start(spec, false);
  auto spawned = log->wait_for<events::Spawned>();
  ASSERT_TRUE(spawned && spawned->pid);
  auto server = varn::platform::ProcessHandle::open(*spawned->pid);
  ASSERT_TRUE(server);
  for (int i = 0; i < 6000 && sup->recent_output(1).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(sup->recent_output(1).empty());

  std::future<std::optional<SupervisorResult<ExitReport>>> pending;
  {
    std::lock_guard held(sup->console_lock);
    // The flood hands the run its next line at once, and the run then waits here. The pause
    // only lets it get there first: on a machine too busy for that, the kill merely comes
    // before the hold-up.
    std::this_thread::sleep_for(200ms);
    pending = spawn_task(rt, kill_and_wait(sup));
    EXPECT_TRUE(gone_within(*server, 1s)) << "still running a second after the kill was asked for";
  }
  auto report = *pending.get();
  ASSERT_TRUE(report) << fmt_supervisor_error(report.error());
  EXPECT_EQ(report.value().outcome, ExitOutcome::killed);
  EXPECT_EQ(report.value().code, 1);
  EXPECT_TRUE(report.value().forced);
  EXPECT_EQ(sup->current_state(), ServerState::stopped);
}

namespace {
class TwoWorkers : public SupervisorTest {
 protected:
  TwoWorkers() : SupervisorTest(2) {}
};
}  // namespace

// A kill asked for while every worker of the runtime is taken (by a flood and its readers, say)
// ends the server then, not once a worker is free to run the kill's task.
TEST_F(TwoWorkers, AKillEndsTheServerWhileEveryWorkerOfTheRuntimeIsTaken) {
  make_fake_server_folder(dir.path());
  start(fake_server_spec(dir.path()));
  ASSERT_TRUE(log->wait_for_state(ServerState::running, 120s));
  auto spawned = log->wait_for<events::Spawned>();
  ASSERT_TRUE(spawned && spawned->pid);
  auto server = varn::platform::ProcessHandle::open(*spawned->pid);
  ASSERT_TRUE(server);

  std::latch taken(2);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) {
    rt.spawn([](std::latch& arrived, std::shared_future<void> go) -> async::Task<void> {
      arrived.count_down();
      go.wait();
      co_return;
    }(taken, released));
  }
  taken.wait();
  auto pending = spawn_task(rt, kill_and_wait(sup));
  // No worker can run anything until the release: the bound is only a busy machine's room.
  EXPECT_TRUE(gone_within(*server, 10s)) << "the kill waited for a worker";
  release.set_value();
  auto report = *pending.get();
  ASSERT_TRUE(report) << fmt_supervisor_error(report.error());
  EXPECT_EQ(report.value().outcome, ExitOutcome::killed);
  EXPECT_TRUE(report.value().forced);
}

TEST_F(SupervisorTest, ASlowSubscriberGetsEveryLifecycleEventOfARunThroughAHundredThousandLineBurst) {
  make_fake_server_folder(dir.path());
  sup = new_supervisor(fake_server_spec(dir.path()), rt);
  log.emplace(sup->subscribe_events(), false);
  // Takes a handful of events a millisecond: far behind the burst.
  struct Slow {
    std::vector<SupervisorEvent> lifecycle;
    std::uint64_t lagged = 0, lines = 0;
  } slow;
  std::thread reader([&slow, sub = sup->subscribe_events()]() mutable {
    for (;;) {
      auto batch = sub.receive_batch_blocking(8);
      slow.lagged += batch.lagged;
      for (const auto& e : batch.events) {
        if (is_lifecycle(*e)) slow.lifecycle.push_back(*e);
        slow.lines += std::holds_alternative<events::Line>(*e);
      }
      if (batch.closed) return;
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(start_process(sup));
  ASSERT_TRUE(log->wait_for_state(ServerState::running));
  ASSERT_TRUE(send("fake-flood 100000"));
  auto report = stop();  // the server stops once its flood is out
  ASSERT_TRUE(report) << fmt_supervisor_error(report.error());
  ASSERT_EQ(report.value().outcome, ExitOutcome::clean);
  ASSERT_TRUE(log->wait_for<events::Exited>());
  auto everything = log->events();
  sup.reset();
  reader.join();

  EXPECT_GT(slow.lagged, 0u) << "the subscriber kept up: the burst proved nothing";
  std::vector<std::string> expected, seen;
  for (const auto& e : everything)
    if (is_lifecycle(e)) expected.push_back(serialize_event_text(e));
  for (const auto& e : slow.lifecycle) seen.push_back(serialize_event_text(e));
  EXPECT_EQ(seen, expected);
  // Among them the whole course of the run, in order.
  std::vector<std::string> kinds;
  for (const auto& e : slow.lifecycle) kinds.emplace_back(event_type(e));
  std::erase(kinds, "stop_progress");
  EXPECT_EQ(kinds, (std::vector<std::string>{"state_changed", "spawned", "state_changed", "ready", "state_changed",
                                             "state_changed", "exited"}));
  auto* last = std::get_if<events::StateChanged>(&slow.lifecycle[slow.lifecycle.size() - 2]);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->to, ServerState::stopped);
}

TEST_F(SupervisorTest, The65thCommandQueuedBehindABlockedWriterIsDropped) {
  // A stand-in for java that reads nothing for a while, so the writer blocks on the pipe.
  fs::path java = dir.path() / "java";
  std::ofstream(java) << "#!/bin/sh\nsleep 3\nexec cat > stdin.log\n";
  fs::permissions(java, fs::perms::owner_all);
  std::ofstream(dir.path() / "server.jar") << "";
  LaunchSpec spec;
  spec.java = java;
  spec.jar = "server.jar";
  spec.folder = dir.path();
  start(spec);
  ASSERT_TRUE(send(std::string(1 << 20, 'x')));  // fills the pipe: the writer now waits
  std::this_thread::sleep_for(500ms);
  for (int i = 1; i <= 65; ++i) ASSERT_TRUE(send("cmd-" + std::to_string(i)));
  // Once the reader catches up, a marker sent now must follow cmd-64 directly.
  auto written = [&](const std::string& line) {
    for (int i = 0; i < 1000; ++i) {
      if (count_lines(read_file(dir.path() / "stdin.log"), line) > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(written("cmd-64"));
  ASSERT_TRUE(send("marker"));
  ASSERT_TRUE(written("marker"));
  std::string text = read_file(dir.path() / "stdin.log");
  EXPECT_EQ(count_lines(text, "cmd-65"), 0u);
  EXPECT_EQ(count_lines(text, "cmd-1"), 1u);
  EXPECT_NE(text.find("cmd-63\ncmd-64\nmarker\n"), std::string::npos);
}

TEST_F(SupervisorTest, TheHandleOperationsRefuseWithoutARunWhateverTheText) {
  sup = new_supervisor(fake_server_spec(dir.path()), rt);
  EXPECT_EQ(sup->current_state(), ServerState::never_started);
  EXPECT_FALSE(sup->command_sender());
  EXPECT_TRUE(sup->recent_output(10).empty());
  EXPECT_TRUE(sup->recent_metrics(10).empty());
  EXPECT_TRUE(sup->players_snapshot().empty());
  struct Case {
    std::string text;
    SupervisorErrorKind kind;
  } cases[] = {
      {"list", SupervisorErrorKind::NotRunning},
      {"", SupervisorErrorKind::NotRunning},
      {"say hi\nop Mallory", SupervisorErrorKind::NotRunning},
      {"say hi\r", SupervisorErrorKind::NotRunning},
      {"\n", SupervisorErrorKind::NotRunning},
  };
  for (const auto& c : cases) {
    auto r = send(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
  EXPECT_EQ(fmt_supervisor_error(SupervisorError::invalid_command()), "console command must be a single line");
  EXPECT_EQ(stop().error().kind, SupervisorErrorKind::NotRunning);
}

TEST_F(SupervisorTest, StartChecksThePathsAndReportsALaunchTheSystemRefuses) {
  fs::create_directory(dir.path() / "server");
  std::ofstream(dir.path() / "server" / "server.jar") << "";
  std::ofstream(dir.path() / "a-file") << "";
  std::ofstream(dir.path() / "not-executable") << "#!/bin/sh\n";
  fs::permissions(dir.path() / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path server = dir.path() / "server";
  struct Case {
    fs::path java, jar, folder;
    std::string error;
  } cases[] = {
      {VARN_JAVA, "server.jar", dir.path() / "gone",
       "server directory does not exist: " + (dir.path() / "gone").string()},
      {VARN_JAVA, "server.jar", dir.path() / "a-file",
       "server directory does not exist: " + (dir.path() / "a-file").string()},
      {dir.path() / "no-java", "server.jar", server, "java executable not found: " + (dir.path() / "no-java").string()},
      {dir.path(), "server.jar", server, "java executable not found: " + dir.path().string()},
      {VARN_JAVA, "other.jar", server, "server jar not found: " + (server / "other.jar").string()},
      {VARN_JAVA, dir.path() / "abs.jar", server, "server jar not found: " + (dir.path() / "abs.jar").string()},
      {dir.path() / "not-executable", "server.jar", server, "could not launch java: permission denied"},
  };
  for (const auto& c : cases) {
    varn::log::Capture logged;
    LaunchSpec spec;
    spec.java = c.java;
    spec.jar = c.jar;
    spec.folder = c.folder;
    auto s = new_supervisor(spec, rt);
    auto sub = s->subscribe_events();
    auto r = start_process(s);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(fmt_supervisor_error(r.error()), c.error);
    EXPECT_EQ(s->current_state(), ServerState::never_started);
    auto item = sub.try_receive();
    if (r.error().kind == SupervisorErrorKind::Launch) {
      // Reported once as launch_failed; no state change.
      ASSERT_TRUE(item);
      auto* failed = std::get_if<events::LaunchFailed>(&std::get<SupervisorEvent>(*item));
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->java, c.java.string());
      EXPECT_EQ(failed->reason, "permission denied");
      item = sub.try_receive();
      auto errors = logged.find("could not launch java");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].level, varn::log::Level::error);
      EXPECT_EQ(errors[0].target, "varn_supervisor::supervisor");
      EXPECT_EQ(*errors[0].field("java"), c.java.string());
      EXPECT_EQ(*errors[0].field("error"), "permission denied");
    } else {
      EXPECT_TRUE(logged.events().empty());
    }
    EXPECT_FALSE(item) << c.error;
  }
}

TEST_F(SupervisorTest, AKilledProgramTakesTheServerAndTheServersOwnChildWithIt) {
  make_fake_server_folder(dir.path());
  ::setenv("VARN_SUPERVISOR_TEST_HARNESS", dir.path().c_str(), 1);
  auto harness = varn::platform::spawn_process({"/proc/self/exe", {"--gtest_filter=-*"}, {}});
  ::unsetenv("VARN_SUPERVISOR_TEST_HARNESS");
  auto out = harness->take_stdout();
  std::string line;
  char c;
  for (auto n = out.read({&c, 1}); n && *n == 1 && c != '\n'; n = out.read({&c, 1})) line.push_back(c);
  std::istringstream ids(line);
  std::uint32_t server_pid = 0, child_pid = 0;
  ids >> server_pid >> child_pid;
  ASSERT_TRUE(server_pid && child_pid) << line;
  auto server = varn::platform::ProcessHandle::open(server_pid);
  auto child = varn::platform::ProcessHandle::open(child_pid);
  ASSERT_TRUE(server && child);
  ASSERT_TRUE(server->alive() && child->alive());

  ASSERT_TRUE(harness->terminate());  // SIGKILL: none of its own clean-up runs
  EXPECT_TRUE(gone_within(*server, 10s));
  EXPECT_TRUE(gone_within(*child, 10s));
}

TEST(WithHeapArgs, ReplacesEveryHeapArgumentAndKeepsTheRestInOrder) {
  LaunchSpec spec;
  spec.jvm_args = {"-Xmx4G", "-XX:+UseG1GC", "-Xms1G", "-Xmx", "-xms1G", "-Xm"};
  auto out = with_heap_args(spec, 2048);
  EXPECT_EQ(out.jvm_args, (std::vector<std::string>{"-XX:+UseG1GC", "-xms1G", "-Xm", "-Xms2048M", "-Xmx2048M"}));
}

TEST(SummarizeExit, NamesTheDiagnosisOrTheOutcome) {
  struct Case {
    ExitOutcome outcome;
    std::optional<std::int32_t> code;
    std::optional<StartupFailure> diagnosis;
    const char* summary;
  } cases[] = {
      {ExitOutcome::clean, 0, {}, "Server stopped"},
      {ExitOutcome::self_stopped, 0, {}, "Server shut itself down"},
      {ExitOutcome::crashed, 1, {}, "Server crashed (exit code 1)"},
      {ExitOutcome::crashed, -1073741819, {}, "Server crashed (exit code -1073741819)"},
      {ExitOutcome::crashed, {}, {}, "Server crashed"},
      {ExitOutcome::killed, 1, {}, "Server did not shut down and was force stopped"},
      {ExitOutcome::startup_failed, 0, {}, "Server failed to start (exit code 0)"},
      {ExitOutcome::startup_failed, {}, {}, "Server failed to start"},
      {ExitOutcome::disappeared, {}, {}, "Server stopped unexpectedly and Windows did not report why"},
      {ExitOutcome::startup_failed, 1, StartupFailure::of(StartupFailureKind::port_in_use),
       "Server port already in use"},
  };
  for (const auto& c : cases) {
    ExitReport r;
    r.outcome = c.outcome;
    r.code = c.code;
    r.diagnosis = c.diagnosis;
    EXPECT_EQ(summarize_exit(r), c.summary);
  }
}

TEST(SubscribeEvents, ReportsWhatASlowReaderLostKeepsEveryStateChangeAndEndsOnceTheSupervisorIsGone) {
  async::Runtime rt(1, 1);
  auto sup = new_supervisor(LaunchSpec{}, rt);
  auto sub = sup->subscribe_events();
  // A state change every thousand events, console lines between them.
  for (std::uint64_t i = 0; i < 5000; ++i) {
    if (i % 1000 == 0) sup->set_state(i % 2000 ? ServerState::stopped : ServerState::crashed);
    else sup->publish(events::Line{LogLine{i, 0, LogStream::std_out, "x", false}});
  }
  std::weak_ptr<Supervisor> weak = sup;
  sup.reset();
  EXPECT_TRUE(weak.expired());  // the subscription does not keep the supervisor alive

  auto first = sub.try_receive();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<async::Lagged>(*first));
  // Carried on with the oldest of the 4096 held; the state change before them is not lost.
  EXPECT_EQ(std::get<async::Lagged>(*first).count, 904u - 1u);
  auto item = sub.try_receive();
  ASSERT_TRUE(item && std::holds_alternative<SupervisorEvent>(*item));
  EXPECT_EQ(std::get<events::StateChanged>(std::get<SupervisorEvent>(*item)).to, ServerState::crashed);
  for (std::uint64_t i = 904; i < 5000; ++i) {
    item = sub.try_receive();
    ASSERT_TRUE(item && std::holds_alternative<SupervisorEvent>(*item)) << i;
    const auto& event = std::get<SupervisorEvent>(*item);
    if (i % 1000 == 0)
      EXPECT_EQ(std::get<events::StateChanged>(event).to, i % 2000 ? ServerState::stopped : ServerState::crashed);
    else EXPECT_EQ(std::get<events::Line>(event).line.seq, i);
  }
  auto end = sub.try_receive();
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<async::Closed>(*end));
}
