#include "run.hpp"

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "varn/async/waker.hpp"
#include "varn/log/log.hpp"
#include "varn/supervisor/console.hpp"
#include "varn/supervisor/metrics.hpp"
#include "varn/supervisor/output.hpp"

namespace varn::supervisor {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* LOG_TARGET = "varn_supervisor::supervisor";
using platform::PipeCancel;
using platform::PipeReader;
using platform::PipeWriter;

// The readers, the writer and the exit waiter block for the whole run, so each has a
// thread of its own rather than a place in the shared blocking pool, where a burst of
// other work could hold up a server's console. `cancel` frees the pipe threads at the
// end of the run even if something outside the group still holds a pipe open.
void start_reader(PipeReader pipe, LogStream stream, std::size_t limit, async::Sender<RawLine> lines,
                  std::shared_ptr<PipeCancel> cancel) {
  std::thread([pipe = std::move(pipe), stream, limit, lines = std::move(lines), cancel = std::move(cancel)]() mutable {
    // The lines of one read go to the queue together, before the next read: one lock and
    // one wake-up for all of them rather than one per line.
    std::vector<RawLine> read_lines;
    bool open = true;
    const auto hand_over = [&] {
      if (open && !read_lines.empty()) open = lines.send_many_blocking(read_lines);
      return open;
    };
    read_console_stream(
        [&](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
          if (!hand_over()) return -1;
          auto n = pipe.read({buffer, capacity}, *cancel);
          return n ? static_cast<std::ptrdiff_t>(*n) : -1;
        },
        stream, limit,
        [&](RawLine line) {
          read_lines.push_back(std::move(line));
          return open;
        });
    hand_over();
    pipe.close();
    lines.reset();
  }).detach();
}

void start_writer(PipeWriter pipe, async::Receiver<std::string> commands, std::shared_ptr<PipeCancel> cancel) {
  std::thread([pipe = std::move(pipe), commands = std::move(commands), cancel = std::move(cancel)]() mutable {
    write_console_input([&] { return commands.receive_blocking(); },
                        [&](const char* data, std::size_t size) -> std::ptrdiff_t {
                          auto n = pipe.write({data, size}, *cancel);
                          return n ? static_cast<std::ptrdiff_t>(*n) : -1;
                        },
                        [] { return true; });  // a pipe has no buffer of ours to flush
    commands.close();                          // later commands find the writer gone and are dropped
    pipe.close();
  }).detach();
}

std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return *b < *a ? b : a;
}

Duration non_negative(Clock::duration d) {
  return d.count() < 0 ? Duration::zero() : std::chrono::duration_cast<Duration>(d);
}

ExitOutcome decide_outcome(const LineHandlerState& run, bool requested, bool forced, std::optional<std::int32_t> code) {
  if (run.diagnosis && !run.ready) return ExitOutcome::startup_failed;
  if (requested && forced) return ExitOutcome::killed;
  if (requested) return ExitOutcome::clean;
  if (!code) return ExitOutcome::disappeared;
  if (!run.ready) return ExitOutcome::startup_failed;
  if (*code == 0) return ExitOutcome::self_stopped;
  return ExitOutcome::crashed;
}

ServerState final_state(ExitOutcome outcome) {
  switch (outcome) {
    case ExitOutcome::clean:
    case ExitOutcome::self_stopped:
    case ExitOutcome::killed:
      return ServerState::stopped;
    default:
      return ServerState::crashed;
  }
}

}  // namespace

class SupervisionRun {
 public:
  SupervisionRun(std::shared_ptr<Supervisor> supervisor, std::unique_ptr<platform::ChildProcess> process,
                 std::uint64_t started_ms, async::Receiver<SupervisorRequest> requests)
      : sup_(std::move(supervisor)),
        spec_(sup_->spec()),
        process_(std::move(process)),
        started_ms_(started_ms),
        requests_(std::move(requests)) {}

  async::Task<void> run();

 private:
  void begin(const asio::any_io_executor& executor);
  void write_line(std::string text);
  void on_line(RawLine line);
  bool handle_lines();
  void handle_lines_queued_now();
  bool turn_due() const;
  bool take_turn();
  bool take_requests();
  void on_request(SupervisorRequest request);
  void on_stop(async::OneshotSender<ExitReport> reply);
  void on_kill(async::OneshotSender<ExitReport> reply);
  void on_timer(Clock::time_point now);
  void terminate();
  void finish();

  std::shared_ptr<Supervisor> sup_;
  const LaunchSpec& spec_;
  std::unique_ptr<platform::ChildProcess> process_;
  std::uint64_t started_ms_;
  async::Receiver<SupervisorRequest> requests_;

  Clock::time_point started_;
  std::shared_ptr<PipeCancel> cancel_;
  async::Receiver<RawLine> lines_;
  async::Sender<std::string> console_;  // empty when the process has no standard input
  async::OneshotReceiver<bool> exit_;
  std::shared_ptr<async::Waker> wake_;
  // Lines taken from the queue and not handled yet, in order, from `chunk_at_` on.
  std::vector<RawLine> chunk_;
  std::size_t chunk_at_ = 0;
  // Since the requests and the timer last had their turn.
  std::size_t lines_since_turn_ = 0;
  bool lines_drained_ = false;  // this pass found no line waiting
  Clock::time_point turn_at_;

  LineHandlerState line_state_;
  bool requested_ = false;
  bool forced_ = false;
  bool terminated_ = false;
  bool stop_pending_ = false;
  std::optional<Clock::time_point> stop_started_, deadline_, next_tick_;
  std::vector<async::OneshotSender<ExitReport>> waiters_;
  bool lines_closed_ = false;
  bool requests_closed_ = false;
  std::optional<std::int32_t> exit_code_;
};

void SupervisionRun::begin(const asio::any_io_executor& executor) {
  started_ = Clock::now();
  const std::uint32_t pid = process_->id();
  // The process already sits in its own group, killed with us (see the process layer).
  sup_->publish(events::Spawned{pid, started_ms_});
  spawn_metrics_sampler(pid, sup_, started_, spec_.metrics_period, parse_max_heap_bytes(spec_.jvm_args));

  wake_ = std::make_shared<async::Waker>(executor);
  cancel_ = std::make_shared<PipeCancel>();
  auto [line_tx, line_rx] = async::make_queue<RawLine>(LINE_QUEUE_DEPTH);
  lines_ = std::move(line_rx);
  start_reader(process_->take_stdout(), LogStream::std_out, spec_.max_line_bytes, line_tx, cancel_);
  start_reader(process_->take_stderr(), LogStream::std_err, spec_.max_line_bytes, line_tx, cancel_);
  line_tx.reset();  // the queue closes once both readers have ended

  if (PipeWriter input = process_->take_stdin()) {
    auto [tx, rx] = async::make_queue<std::string>(CONSOLE_INPUT_DEPTH);
    console_ = std::move(tx);
    start_writer(std::move(input), std::move(rx), cancel_);
  }

  // Last, so that once it runs nothing here can fail any more: the run relies on it.
  auto [exit_tx, exit_rx] = async::make_oneshot<bool>();
  exit_ = std::move(exit_rx);
  std::thread([process = process_.get(), tx = std::move(exit_tx)]() mutable {
    tx.send(process->wait().has_value());
  }).detach();

  exit_.watch(wake_);
  lines_.watch(wake_);
  requests_.watch(wake_);

  std::lock_guard lock(sup_->kill_lock_);
  sup_->killable_ = process_.get();
  sup_->kill_sent_ = false;
}

void SupervisionRun::write_line(std::string text) {
  // Full queue or ended writer: the text is dropped, nothing waits for the write.
  if (console_) console_.try_send(std::move(text));
}

void SupervisionRun::on_line(RawLine line) {
  const bool was_ready = line_state_.ready;
  handle_console_line(*sup_, std::move(line), started_, line_state_);
  if (!was_ready && line_state_.ready && stop_pending_) {
    stop_pending_ = false;
    write_line(spec_.stop_command);
    const auto now = Clock::now();
    deadline_ = now + spec_.graceful_stop_timeout;
    next_tick_ = now + 1s;
  }
}

void SupervisionRun::on_request(SupervisorRequest request) {
  if (auto* command = std::get_if<SendCommand>(&request)) {
    write_line(std::move(command->text));
  } else if (auto* stop = std::get_if<Stop>(&request)) {
    on_stop(std::move(stop->reply));
  } else {
    on_kill(std::move(std::get<Kill>(request).reply));
  }
}

void SupervisionRun::on_stop(async::OneshotSender<ExitReport> reply) {
  waiters_.push_back(std::move(reply));
  if (requested_) return;  // a stop or kill is already under way
  // The server ended on its own before the exit reached us: the run is about to see it,
  // and the stop is answered with that exit's report like one during the drain.
  if (process_->has_exited()) return;
  requested_ = true;
  stop_started_ = Clock::now();
  sup_->set_state(ServerState::stopping);
  if (line_state_.ready) {
    write_line(spec_.stop_command);
    deadline_ = *stop_started_ + spec_.graceful_stop_timeout;
  } else {
    stop_pending_ = true;
    deadline_ = *stop_started_ + spec_.deferred_stop_timeout;
  }
  next_tick_ = *stop_started_ + 1s;
}

void SupervisionRun::on_kill(async::OneshotSender<ExitReport> reply) {
  waiters_.push_back(std::move(reply));
  // As for a stop, above; unless the exit is the one this kill's own signal made.
  if (!requested_ && !sup_->kill_sent() && process_->has_exited()) return;
  requested_ = true;
  forced_ = true;
  sup_->set_state(ServerState::stopping);
  sup_->publish(events::Escalating{});
  terminate();
  // No stop command may follow a kill, not even one held for the ready line.
  stop_pending_ = false;
  deadline_.reset();
  next_tick_.reset();
}

void SupervisionRun::terminate() {
  terminated_ = true;
  process_->terminate();  // failures are ignored: the run keeps waiting for the exit
}

void SupervisionRun::on_timer(Clock::time_point now) {
  if (deadline_ && now >= *deadline_) {
    forced_ = true;
    sup_->publish(events::Escalating{});
    if (!terminated_) terminate();
    deadline_.reset();
    next_tick_.reset();
    return;
  }
  if (next_tick_ && now >= *next_tick_) {
    if (!deadline_ || !stop_started_) {
      next_tick_.reset();
      return;
    }
    sup_->publish(events::StopProgress{non_negative(now - *stop_started_), non_negative(*deadline_ - *stop_started_)});
    next_tick_ = now + 1s;
  }
}

// Takes and handles lines until none is waiting (`lines_drained_` is then set) or the
// requests and the timer are due their turn: true when it handled any. The events of the
// turn go to subscribers together at its end.
bool SupervisionRun::handle_lines() {
  HeldEvents held(*sup_);
  bool any = false;
  while (!turn_due()) {
    if (chunk_at_ == chunk_.size()) {
      chunk_.clear();
      chunk_at_ = 0;
      if (!lines_closed_ && lines_.try_receive_batch(chunk_, LINES_PER_TURN - lines_since_turn_) == 0 &&
          lines_.is_closed()) {
        lines_closed_ = true;
      }
      if (chunk_.empty()) {
        lines_drained_ = true;
        break;
      }
    }
    on_line(std::move(chunk_[chunk_at_++]));
    ++lines_since_turn_;
    any = true;
  }
  return any;
}

bool SupervisionRun::turn_due() const {
  return lines_since_turn_ >= LINES_PER_TURN || sup_->kill_queued_.load(std::memory_order_acquire) ||
         Clock::now() - turn_at_ >= TURN_INTERVAL;
}

// The requests waiting now, then the timer: true when there was anything to do.
bool SupervisionRun::take_turn() {
  sup_->kill_queued_.store(false, std::memory_order_relaxed);
  lines_since_turn_ = 0;
  turn_at_ = Clock::now();
  bool did = take_requests();
  const auto timer = earlier(deadline_, next_tick_);
  if (timer && Clock::now() >= *timer) {
    on_timer(Clock::now());
    did = true;
  }
  return did;
}

// The requests waiting now: true when there was anything to do.
bool SupervisionRun::take_requests() {
  bool did = false;
  while (!requests_closed_) {
    if (auto request = requests_.try_receive()) {
      on_request(std::move(*request));
      did = true;
      continue;
    }
    if (requests_.is_closed()) {
      requests_closed_ = true;
      did = true;
    }
    break;
  }
  return did;
}

// Every line in the local chunk and in the queue at this moment; later ones are left.
void SupervisionRun::handle_lines_queued_now() {
  HeldEvents held(*sup_);
  if (chunk_at_ == chunk_.size()) {
    chunk_.clear();
    chunk_at_ = 0;
  }
  lines_.try_receive_batch(chunk_, std::numeric_limits<std::size_t>::max());
  while (chunk_at_ < chunk_.size()) on_line(std::move(chunk_[chunk_at_++]));
}

async::Task<void> SupervisionRun::run() {
  bool exited_cleanly = false;  // waiting for the exit worked
  bool watching = true;
  try {
    begin(co_await asio::this_coro::executor);
  } catch (const std::exception& e) {
    // Without its readers or exit waiter the run cannot follow the process: end it and
    // report the run as one whose exit nobody saw.
    log::error(LOG_TARGET, "could not watch the server process", {{"error", e.what()}});
    process_->terminate();
    watching = false;
  }
  // The exit comes first, then console lines; but however fast lines come, the requests
  // and the timer get a turn at least every LINES_PER_TURN lines or TURN_INTERVAL, and
  // at once when a Kill is queued, so a flood cannot hold up a stop, a kill or a deadline.
  turn_at_ = Clock::now();
  while (watching) {
    if (exit_.ready()) {
      auto waited = exit_.try_receive();
      if (waited && *waited) {
        exited_cleanly = true;
        if (auto status = process_->try_wait()) exit_code_ = status->code;
      }
      // A kill sent from the requesting thread can end the process before the run took the
      // request: what was asked before the exit counts.
      take_requests();
      break;
    }
    lines_drained_ = false;
    if (handle_lines()) continue;
    // Sleep only once the line queue was seen empty: its next line wakes us then.
    if (take_turn() || !lines_drained_) {
      // Between turns the worker goes to the runtime's other tasks for a moment: a flood
      // must not keep the commands that ask for a stop or a kill from running at all.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    const auto timer = earlier(deadline_, next_tick_);
    if (timer) {
      co_await wake_->wait_until(*timer);
    } else {
      co_await wake_->wait();
    }
    turn_at_ = Clock::now();
  }

  if (exited_cleanly) {
    // The rest of the output, for at most the drain time. At the deadline the lines
    // queued at that moment are still taken; whatever comes later is dropped with the
    // queue, so a writer that never stops cannot hold the run open.
    const auto drain_deadline = Clock::now() + DRAIN_TIMEOUT;
    for (;;) {
      {
        HeldEvents held(*sup_);
        while (chunk_at_ < chunk_.size()) on_line(std::move(chunk_[chunk_at_++]));
      }
      if (Clock::now() >= drain_deadline) {
        handle_lines_queued_now();
        break;
      }
      chunk_.clear();
      chunk_at_ = 0;
      if (lines_.try_receive_batch(chunk_, LINES_PER_TURN) > 0) continue;
      if (lines_.is_closed()) break;
      co_await wake_->wait_until(drain_deadline);
    }
  }
  finish();
}

void SupervisionRun::finish() {
  {
    std::lock_guard lock(sup_->kill_lock_);
    sup_->killable_ = nullptr;  // the process is let go below
  }
  const auto ran_for = non_negative(Clock::now() - started_);
  std::vector<LogLine> tail;
  {
    std::lock_guard lock(sup_->console_lock);
    tail = tail_lines(sup_->console_history, EXIT_TAIL_LINES);
  }
  ExitReport report;
  report.outcome = decide_outcome(line_state_, requested_, forced_, exit_code_);
  report.code = exit_code_;
  report.ran_for = ran_for;
  report.requested = requested_;
  report.forced = forced_;
  report.was_ready = line_state_.ready;
  report.diagnosis = line_state_.diagnosis;
  report.tail = std::move(tail);

  {
    std::lock_guard lock(sup_->control_lock_);
    sup_->control_.reset();
  }
  sup_->set_state(final_state(report.outcome));
  bool had_players;
  {
    std::lock_guard lock(sup_->player_lock);
    had_players = !sup_->players.empty();
    sup_->players.clear();
  }
  if (had_players) sup_->publish(events::Players{});
  sup_->publish(events::Exited{clone_exit_report(report)});

  // A stop or kill that reached the queue after the exit (during the drain, or still
  // queued behind it) is answered with this report like every other.
  while (auto request = requests_.try_receive()) {
    if (auto* stop = std::get_if<Stop>(&*request)) waiters_.push_back(std::move(stop->reply));
    if (auto* kill = std::get_if<Kill>(&*request)) waiters_.push_back(std::move(kill->reply));
  }
  for (auto& waiter : waiters_) waiter.send(clone_exit_report(report));
  waiters_.clear();

  console_.reset();
  if (cancel_) cancel_->cancel();
  lines_.close();
  process_->end_group();  // kills whatever the server left behind, then reaps it
  requests_.close();
  process_.reset();
}

async::Task<void> run_supervision(std::shared_ptr<Supervisor> supervisor,
                                  std::unique_ptr<platform::ChildProcess> process, std::uint64_t started_ms,
                                  async::Receiver<SupervisorRequest> requests) {
  SupervisionRun run(std::move(supervisor), std::move(process), started_ms, std::move(requests));
  co_await run.run();
}

}  // namespace varn::supervisor
