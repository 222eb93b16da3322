// The supervisor of one server folder: how its server is launched (LaunchSpec), the run
// that watches the process until it ends, and the operations the rest of the program
// uses while the supervisor exists.
//
//   auto sup = new_supervisor(spec);              // never_started
//   auto events = sup->subscribe_events();        // before starting, to see every event
//   if (auto r = start_process(sup); !r) ...      // r.error() is a SupervisorError
//   auto report = co_await stop_and_wait(sup);    // the run's ExitReport
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn/async/broadcast.hpp"
#include "varn/async/queue.hpp"
#include "varn/async/runtime.hpp"
#include "varn/result.hpp"
#include "varn/supervisor/core.hpp"
#include "varn/supervisor/events.hpp"
#include "varn/supervisor/records.hpp"

namespace varn::platform {
class ChildProcess;
}  // namespace varn::platform

namespace varn::supervisor {

using namespace std::chrono_literals;

// Fixed for the whole life of a supervisor. The defaults are the values a server is
// opened with, apart from the paths and heap arguments.
struct LaunchSpec {
  std::filesystem::path java;
  std::filesystem::path jar;     // relative to `folder` unless absolute
  std::filesystem::path folder;  // the working folder of the process
  std::vector<std::string> jvm_args;
  std::vector<std::string> program_args{"--nogui"};
  std::string stop_command = "stop";
  Duration graceful_stop_timeout = 90s;   // once the stop command was written
  Duration deferred_stop_timeout = 300s;  // a stop before readiness waiting for the ready line
  Duration metrics_period = 2s;
  std::size_t max_line_bytes = 8192;
  std::size_t console_history_lines = 20000;
  std::size_t metrics_history_samples = 1800;
};

// The launch spec with every -Xms/-Xmx argument replaced by "-Xms{mb}M" and "-Xmx{mb}M".
LaunchSpec with_heap_args(LaunchSpec spec, std::uint32_t heap_mb);

// What the users of a supervisor send to its current run.
struct SendCommand {
  std::string text;
};
struct Stop {
  async::OneshotSender<ExitReport> reply;
};
struct Kill {
  async::OneshotSender<ExitReport> reply;
};
using SupervisorRequest = std::variant<SendCommand, Stop, Kill>;

inline constexpr std::size_t REQUEST_QUEUE_DEPTH = 64;
inline constexpr std::size_t LINE_QUEUE_DEPTH = 4096;
inline constexpr std::size_t CONSOLE_INPUT_DEPTH = 64;
inline constexpr std::size_t EVENT_BROADCAST_DEPTH = 4096;
inline constexpr std::size_t EXIT_TAIL_LINES = 200;
inline constexpr Duration DRAIN_TIMEOUT = 2s;
// However fast console lines come, the run looks at its requests and its timer at least
// after this many lines or this much time.
inline constexpr std::size_t LINES_PER_TURN = 256;
inline constexpr Duration TURN_INTERVAL = 10ms;

// The value of an operation, or the SupervisorError it failed with.
template <class T>
using SupervisorResult = Result<T, SupervisorError>;

class Supervisor : public SupervisorCore {
 public:
  // Use new_supervisor.
  Supervisor(LaunchSpec spec, async::Runtime& runtime);

  const LaunchSpec& spec() const { return spec_; }
  async::Runtime& runtime() const { return runtime_; }

  // A new subscription to the event broadcast (the newest 4096 events are held, and every
  // lifecycle event until each subscriber has read it). It does not keep the supervisor
  // alive: once the supervisor is gone the subscription reads what is left and then the
  // end of the stream.
  async::Subscription<SupervisorEvent> subscribe_events() const { return events_.subscribe(); }

  // A new sending end of the current run's request queue; none when no run is active.
  std::optional<async::Sender<SupervisorRequest>> command_sender() const;

 private:
  friend SupervisorResult<void> start_process(const std::shared_ptr<Supervisor>& supervisor);
  friend async::Task<SupervisorResult<ExitReport>> kill_and_wait(std::shared_ptr<Supervisor> supervisor);
  friend class SupervisionRun;

  // To every subscriber; never waits. Several go out with one lock and one wake-up.
  void deliver(SupervisorEvent event) override;
  void deliver_many(std::vector<SupervisorEvent>& events) override;

  LaunchSpec spec_;
  async::Runtime& runtime_;
  async::BroadcastSender<SupervisorEvent> events_;
  mutable std::mutex control_lock_;
  async::Sender<SupervisorRequest> control_;  // empty while no run is active
  // A Kill is queued: the run takes its requests before any more console lines.
  std::atomic<bool> kill_queued_{false};

  // Ends the current run's process by force from the calling thread, so a kill never waits for
  // the run to get through console lines; false when no run's process is there to end.
  bool kill_now();
  // Once a Kill is in the run's queue: raises the flag the run looks at, then kill_now.
  void signal_queued_kill();
  // Whether kill_now ended the current run's process.
  bool kill_sent() const;
  // The run's process, from the run's beginning until its end lets the process go.
  mutable std::mutex kill_lock_;
  platform::ChildProcess* killable_ = nullptr;
  bool kill_sent_ = false;
};

// A new supervisor in `never_started`. Its runs are tasks of `runtime`, which must
// outlive it.
std::shared_ptr<Supervisor> new_supervisor(LaunchSpec spec, async::Runtime& runtime = async::shared_runtime());

// Checks the folder, Java and jar, refuses while a run is active, launches the server
// and starts its supervision run. Returns once the run has started.
SupervisorResult<void> start_process(const std::shared_ptr<Supervisor>& supervisor);

// Hands a console command to the running server. Success means only that the run took
// it; the text is written as it stands plus a line feed. One send is one command, so a
// text holding a carriage return or a line feed is refused.
async::Task<SupervisorResult<void>> send_console_command(std::shared_ptr<Supervisor> supervisor, std::string text);

// Asks the run to stop the server gracefully and waits for its exit report.
async::Task<SupervisorResult<ExitReport>> stop_and_wait(std::shared_ptr<Supervisor> supervisor);

// Asks the run to end the server by force at once (ahead of console lines still queued)
// and waits for its exit report. The request and the signal go out when this is called, not
// when the task first runs.
async::Task<SupervisorResult<ExitReport>> kill_and_wait(std::shared_ptr<Supervisor> supervisor);

// The newest n lines of the history, oldest first.
std::vector<LogLine> tail_lines(const BoundedHistory<LogLine>& history, std::size_t n);

// The one-line summary of how a run ended.
std::string summarize_exit(const ExitReport& report);

}  // namespace varn::supervisor
