/*
 * Launches a Java server as a child process and carries requests to the coroutine that supervises
 * it. A start checks the paths, spawns the process, puts a new request queue in place and hands
 * the receiving end to the run. Commands, stops and kills then travel through that queue, and
 * stops and kills wait on a one-shot reply for the exit report. A kill also terminates the process
 * directly from the calling side, so it does not depend on how soon the run reads its queue. One
 * lock guards the queue's sender, another the process handle and the kill mark.
 */
#include "varn/supervisor/supervisor.hpp"

#include <exception>

#include "run.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/paths.hpp"
#include "varn/platform/process.hpp"
#include "varn/supervisor/console.hpp"
#include "varn/supervisor/diagnose.hpp"

namespace fs = std::filesystem;

namespace varn::supervisor {

namespace {
constexpr const char* LOG_TARGET = "varn_supervisor::supervisor";

// Matches by prefix and case, so -Xmx4G counts while -XX:MaxHeapSize=4g does not and stays among
// the arguments.
bool is_heap_arg(const std::string& arg) {
  return arg.size() >= 4 && (arg.compare(0, 4, "-Xms") == 0 || arg.compare(0, 4, "-Xmx") == 0);
}
}  // namespace

// Old heap flags are removed first, so the new pair is the only one left. With heap_mb 2048 the
// list ends in -Xms2048M -Xmx2048M, which makes the starting and the largest heap equal.
LaunchSpec with_heap_args(LaunchSpec spec, std::uint32_t heap_mb) {
  std::erase_if(spec.jvm_args, is_heap_arg);
  spec.jvm_args.push_back("-Xms" + std::to_string(heap_mb) + "M");
  spec.jvm_args.push_back("-Xmx" + std::to_string(heap_mb) + "M");
  return spec;
}

// The base class is initialized first and reads both history limits from spec before the member
// spec_ moves from it.
Supervisor::Supervisor(LaunchSpec spec, async::Runtime& runtime)
    : SupervisorCore(spec.console_history_lines, spec.metrics_history_samples),
      spec_(std::move(spec)),
      runtime_(runtime),
      events_(async::make_broadcast<SupervisorEvent>(EVENT_BROADCAST_DEPTH, is_lifecycle)) {}

void Supervisor::deliver(SupervisorEvent event) { events_.send(std::move(event)); }

void Supervisor::deliver_many(std::vector<SupervisorEvent>& events) { events_.send_many(events); }

// Returns true only if this call's terminate succeeded; with no process, or one that has already
// exited, it returns false and leaves the mark as it was. The lock is held throughout, so
// kill_sent() cannot read the mark until the outcome is settled.
bool Supervisor::kill_now() {
  std::lock_guard lock(kill_lock_);
  if (!killable_ || killable_->has_exited()) return false;
  // Marked first: the run may see the exit before this call returns, and must know why.
  kill_sent_ = true;
  if (!killable_->terminate()) kill_sent_ = false;
  return kill_sent_;
}

void Supervisor::signal_queued_kill() {
  // Raised only once the Kill is in the queue, so the run finds it when it looks.
  kill_queued_.store(true, std::memory_order_release);
  // The result is not needed: if nothing could be terminated here, the Kill request is still in
  // the queue for the run.
  kill_now();
}

bool Supervisor::kill_sent() const {
  std::lock_guard lock(kill_lock_);
  return kill_sent_;
}

// Hands out a copy of the sender, so the lock is not held while a caller waits for room in the
// queue. Empty until the first run is installed.
std::optional<async::Sender<SupervisorRequest>> Supervisor::command_sender() const {
  std::lock_guard lock(control_lock_);
  if (!control_) return std::nullopt;
  return control_;
}

std::shared_ptr<Supervisor> new_supervisor(LaunchSpec spec, async::Runtime& runtime) {
  return std::make_shared<Supervisor>(std::move(spec), runtime);
}

// Success means the process was spawned and its supervision scheduled, not that the server is
// ready. The failures before the queue is installed leave the state, the histories and the player
// list of the previous run untouched.
SupervisorResult<void> start_process(const std::shared_ptr<Supervisor>& supervisor) {
  const LaunchSpec& spec = supervisor->spec();
  std::error_code ec;
  // The error_code overloads return false instead of throwing, so a path that cannot be examined
  // is reported as missing too.
  if (!fs::is_directory(spec.folder, ec)) return SupervisorError::directory_missing(spec.folder);
  if (!fs::is_regular_file(spec.java, ec)) return SupervisorError::java_missing(spec.java);
  // Used for the check only. With folder /srv/mc and jar server.jar it tests /srv/mc/server.jar,
  // the same file the child finds from its working directory.
  const fs::path jar = spec.jar.is_absolute() ? spec.jar : spec.folder / spec.jar;
  if (!fs::is_regular_file(jar, ec)) return SupervisorError::jar_missing(jar);

  // Held from the state check until the new run is installed, so starts are one at a time.
  std::unique_lock control(supervisor->control_lock_);
  const ServerState state = supervisor->current_state();
  if (is_active(state)) return SupervisorError::already_active(state);

  platform::ProcessSpec command;
  command.program = spec.java;
  command.args = spec.jvm_args;
  // Order matters to java: what stands before -jar goes to the JVM, what follows the jar goes to
  // the server program.
  command.args.push_back("-jar");
  command.args.push_back(spec.jar.string());  // as given: a relative jar resolves in the folder
  command.args.insert(command.args.end(), spec.program_args.begin(), spec.program_args.end());
  command.directory = spec.folder;

  std::unique_ptr<platform::ChildProcess> process;
  std::uint64_t started_ms = 0;
  try {
    process = platform::spawn_process(command);
    started_ms = wall_clock_ms();
  } catch (const std::exception& e) {
    // Only a ProcessError carries an operating system code; other exceptions are reported as
    // io_error with their own message.
    const auto* os = dynamic_cast<const platform::ProcessError*>(&e);
    const std::string java = platform::path_display(spec.java);
    log::error(LOG_TARGET, "could not launch java", {{"java", java}, {"error", e.what()}});
    supervisor->publish(events::LaunchFailed{java, e.what()});
    return SupervisorError::launch(os ? os->code() : std::make_error_code(std::errc::io_error), e.what());
  }

  auto [sender, receiver] = async::make_queue<SupervisorRequest>(REQUEST_QUEUE_DEPTH);
  supervisor->control_ = std::move(sender);
  {
    std::lock_guard lock(supervisor->console_lock);
    supervisor->console_history.clear();
  }
  {
    std::lock_guard lock(supervisor->metrics_lock);
    supervisor->metrics_history.clear();
  }
  {
    std::lock_guard lock(supervisor->player_lock);
    supervisor->players.clear();
  }
  // Set while the control lock is still held, so a second start waiting for it reads the new state
  // rather than the old one.
  supervisor->set_state(ServerState::starting);
  control.unlock();

  supervisor->kill_queued_ = false;
  // The run gets its own shared_ptr, which keeps the supervisor alive even if the caller lets go
  // of it.
  supervisor->runtime().spawn(run_supervision(supervisor, std::move(process), started_ms, std::move(receiver)));
  return {};
}

async::Task<SupervisorResult<void>> send_console_command(std::shared_ptr<Supervisor> supervisor, std::string text) {
  auto sender = supervisor->command_sender();
  if (!sender) co_return SupervisorError::not_running();
  // A line break would turn one command into several console lines, so the text is refused rather
  // than split.
  if (text.find_first_of("\r\n") != std::string::npos) co_return SupervisorError::invalid_command();
  // Built as a named value: g++ 12 mishandles non-trivial temporaries inside co_await.
  SupervisorRequest request = SendCommand{std::move(text)};
  if (!co_await sender->send(std::move(request))) co_return SupervisorError::task_ended();
  // Success means the run's queue accepted the command; nothing is known yet about the server
  // having read it.
  co_return SupervisorResult<void>();
}

namespace {
// If the reply end is dropped without a report, the wait ends with task_ended instead of hanging.
async::Task<SupervisorResult<ExitReport>> answer_of(async::OneshotReceiver<ExitReport> answer) {
  auto report = co_await answer.receive();
  if (!report) co_return SupervisorError::task_ended();
  co_return std::move(*report);
}

// Wraps an error in a task, because kill_and_wait is a plain function and cannot co_return one.
async::Task<SupervisorResult<ExitReport>> failed(SupervisorError error) { co_return error; }
}  // namespace

async::Task<SupervisorResult<ExitReport>> stop_and_wait(std::shared_ptr<Supervisor> supervisor) {
  auto sender = supervisor->command_sender();
  if (!sender) co_return SupervisorError::not_running();
  auto [reply, answer] = async::make_oneshot<ExitReport>();
  SupervisorRequest request = Stop{std::move(reply)};
  if (!co_await sender->send(std::move(request))) co_return SupervisorError::task_ended();
  sender.reset();  // the wait must not hold the run's request queue open
  co_return co_await answer_of(std::move(answer));
}

// Not a coroutine itself: the request is queued and the signal sent by the caller's thread
// before the task is first run, since the runtime that would run it may be the one a flood of
// console lines keeps busy.
async::Task<SupervisorResult<ExitReport>> kill_and_wait(std::shared_ptr<Supervisor> supervisor) {
  auto sender = supervisor->command_sender();
  if (!sender) return failed(SupervisorError::not_running());
  auto [reply, answer] = async::make_oneshot<ExitReport>();
  if (!sender->try_send(SupervisorRequest{Kill{std::move(reply)}})) {
    // A full queue, or a run at its end: the request waits for room like any other.
    return [](std::shared_ptr<Supervisor> sup,
              async::Sender<SupervisorRequest> tx) -> async::Task<SupervisorResult<ExitReport>> {
      // The first reply went into the request that was not accepted, so this attempt needs a fresh
      // pair. The lambda captures nothing and takes its values as parameters, which live in the
      // coroutine frame after the lambda object is gone.
      auto [waiting_reply, waiting_answer] = async::make_oneshot<ExitReport>();
      SupervisorRequest request = Kill{std::move(waiting_reply)};
      if (!co_await tx.send(std::move(request))) co_return SupervisorError::task_ended();
      sup->signal_queued_kill();
      tx.reset();
      co_return co_await answer_of(std::move(waiting_answer));
    }(std::move(supervisor), std::move(*sender));
  }
  supervisor->signal_queued_kill();
  return answer_of(std::move(answer));
}

std::vector<LogLine> tail_lines(const BoundedHistory<LogLine>& history, std::size_t n) { return history.tail(n); }

// A diagnosis wins over the outcome, since it names a cause. Otherwise the exit code appears only
// for crashes and failed starts: crashed with code 1 gives "Server crashed (exit code 1)", and
// without a code the brackets are left out.
std::string summarize_exit(const ExitReport& report) {
  if (report.diagnosis) return std::string(diagnosis_title(report.diagnosis->kind));
  const std::string code = report.code ? std::to_string(*report.code) : std::string();
  switch (report.outcome) {
    case ExitOutcome::clean:
      return "Server stopped";
    case ExitOutcome::self_stopped:
      return "Server shut itself down";
    case ExitOutcome::crashed:
      return report.code ? "Server crashed (exit code " + code + ")" : "Server crashed";
    case ExitOutcome::killed:
      return "Server did not shut down and was force stopped";
    case ExitOutcome::startup_failed:
      return report.code ? "Server failed to start (exit code " + code + ")" : "Server failed to start";
    case ExitOutcome::disappeared:
      return "Server stopped unexpectedly and Windows did not report why";
  }
  // Reached only by a value outside the enumerators; it gets the same text as disappeared.
  return "Server stopped unexpectedly and Windows did not report why";
}

}  // namespace varn::supervisor
