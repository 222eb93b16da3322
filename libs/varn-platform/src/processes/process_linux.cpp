/*
 * Starts a child process with its standard streams on pipes, moves bytes through those pipes with
 * optional cancellation, and reports or forces the child's end. spawn_process fills an ExecPlan,
 * passes it to detail::launch and moves the resulting descriptors into the ChildState that a
 * ChildProcess owns. Waiting only peeks at the exit status; the child stays unreaped until
 * end_group, which keeps its pid and group id valid for the final kill. Streams that were taken
 * out live on independently of the ChildProcess. ProcessHandle instead reaches a process by pid,
 * through a pidfd of its own.
 */
#include "varn/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "launch_linux.hpp"
#include "varn/platform/detail/handle.hpp"

namespace varn::platform {

namespace detail {

struct PipeEnd {
  Handle fd;
};

struct CancelEvent {
  Handle fd;  // an eventfd, readable once cancelled
};

struct ChildState {
  std::uint32_t pid = 0;
  Handle pidfd;
  PipeWriter in;
  PipeReader out, err;
  Handle lifeline;  // our end; the watchdog kills the group when it closes
  Handle watchdog_pidfd;
  // Filled by the first successful collect and returned from then on, even after end_group has
  // reaped the child.
  std::optional<ExitStatus> status;
  // Atomic because terminate may run on one thread while collect reads it on another.
  std::atomic<bool> terminated = false;
  // Set by end_group before it reaps; afterwards the pid may belong to another process, so
  // terminate and collect stop using it.
  bool ended = false;
};

struct OpenedProcess {
  Handle pidfd;
};

}  // namespace detail

namespace {

using detail::Handle;

// Lowers the first letter so the text reads on after a prefix: "No such file" becomes "no such
// file". The cast to unsigned char is needed because tolower is undefined for negative char
// values.
std::string error_text(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

ProcessError os_error(const std::string& what, int err) {
  return ProcessError(what + error_text(err), std::error_code(err, std::system_category()));
}

// Turns the stage at which a launch failed into a message. An exec failure carries the bare system
// text, without a prefix; the error code travels along in each case.
ProcessError launch_error(const detail::LaunchFailure& failure) {
  using Stage = detail::LaunchFailure::Stage;
  const int e = failure.error;
  switch (failure.stage) {
    case Stage::pipe:
      return os_error("could not create a pipe: ", e);
    case Stage::fork:
      return os_error("could not fork: ", e);
    case Stage::open:
      return os_error("could not open the process: ", e);
    case Stage::directory:
      return os_error("could not enter the working folder: ", e);
    case Stage::exec:
      return ProcessError(error_text(e), std::error_code(e, std::system_category()));
    case Stage::setup:
      break;
  }
  return os_error("could not prepare the process: ", e);
}

// Asks without waiting, as the timeout is 0. A hang-up or error on the descriptor counts as ready
// too, while a failed poll counts as not ready.
bool poll_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return r > 0;
}

IoError cancelled_error() { return IoError::custom(IoErrorKind::other, "cancelled"); }

// Waits until `fd` is ready for `events`, or `cancel_fd` (when not -1) fires: 0 when
// ready, else the errno (ECANCELED when cancelled).
int wait_ready(int fd, short events, int cancel_fd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    // Without a cancel descriptor only the first entry is passed, and the wait has no time limit.
    int r = ::poll(p, cancel_fd < 0 ? 1 : 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Looked at before the stream, so a cancel wins when both are ready at once.
    if (cancel_fd >= 0 && p[1].revents != 0) return ECANCELED;
    if (p[0].revents & POLLNVAL) return EBADF;
    if (p[0].revents != 0) return 0;  // ready, hung up or failed: the call itself tells
  }
}

Result<std::size_t, IoError> read_end(const detail::PipeEnd* end, std::span<char> buffer, int cancel_fd) {
  if (!end) return IoError::from_os(EBADF);
  for (;;) {
    // The read itself may block where no cancel can reach it, so with a cancel descriptor the wait
    // happens in poll first. A result of 0 bytes for a non-empty buffer means end of stream.
    if (cancel_fd >= 0) {
      if (int e = wait_ready(end->fd.get(), POLLIN, cancel_fd)) {
        if (e == ECANCELED) return cancelled_error();
        return IoError::from_os(e);
      }
    }
    ssize_t n = ::read(end->fd.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return IoError::from_os(errno);
  }
}

// Our writing ends are non-blocking (see spawn_process), so a write waits in poll, where
// a cancel can reach it.
Result<std::size_t, IoError> write_end(const detail::PipeEnd* end, std::span<const char> bytes, int cancel_fd) {
  if (!end) return IoError::from_os(EBADF);
  // Answered here because a write of zero bytes would return 0, which the loop below takes for
  // "not ready" and would wait on.
  if (bytes.empty()) return std::size_t{0};
  for (;;) {
    // The write is tried first and poll is entered only if nothing went through. A cancel that has
    // already fired therefore does not stop a write that finds room. The count returned may be
    // smaller than the span.
    ssize_t n = ::write(end->fd.get(), bytes.data(), bytes.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return IoError::from_os(errno);
    if (int e = wait_ready(end->fd.get(), POLLOUT, cancel_fd)) {
      if (e == ECANCELED) return cancelled_error();
      return IoError::from_os(e);
    }
  }
}

}  // namespace

PipeCancel::PipeCancel() : event_(std::make_unique<detail::CancelEvent>()) {
  // The counter starts at 0, which is not readable. Nothing here ever reads it, so one cancel is
  // permanent and wakes all waits that use this event, present and later. Non-blocking mode keeps
  // cancel from hanging should the counter be full.
  event_->fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event_->fd) throw os_error("could not create an event: ", errno);
}

PipeCancel::~PipeCancel() = default;

void PipeCancel::cancel() noexcept {
  // An eventfd takes its increment as eight bytes, hence the 64-bit type. Repeated cancels only
  // raise the counter; if it is full the write fails, but the event is readable already.
  std::uint64_t one = 1;
  ssize_t ignored = ::write(event_->fd.get(), &one, sizeof one);
  (void)ignored;
}

bool PipeCancel::cancelled() const noexcept { return poll_now(event_->fd.get()); }

PipeReader::PipeReader() noexcept = default;
PipeReader::PipeReader(std::unique_ptr<detail::PipeEnd> end) noexcept : end_(std::move(end)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

Result<std::size_t, IoError> PipeReader::read(std::span<char> buffer) { return read_end(end_.get(), buffer, -1); }

Result<std::size_t, IoError> PipeReader::read(std::span<char> buffer, const PipeCancel& cancel) {
  return read_end(end_.get(), buffer, cancel.event_->fd.get());
}

// Later reads find no end and return EBADF. Must not overlap a read on another thread, since
// read_end works through a raw pointer to the object freed here.
void PipeReader::close() noexcept { end_.reset(); }

PipeWriter::PipeWriter() noexcept = default;
PipeWriter::PipeWriter(std::unique_ptr<detail::PipeEnd> end) noexcept : end_(std::move(end)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

Result<std::size_t, IoError> PipeWriter::write(std::span<const char> bytes) { return write_end(end_.get(), bytes, -1); }

Result<std::size_t, IoError> PipeWriter::write(std::span<const char> bytes, const PipeCancel& cancel) {
  return write_end(end_.get(), bytes, cancel.event_->fd.get());
}

// Repeats partial writes until nothing is left: if the first takes 65536 of 100000 bytes, 34464
// remain for the next round. After an error the caller cannot tell how much was already written.
Result<void, IoError> PipeWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = write_end(end_.get(), bytes, -1);
    if (!n) return std::move(n).error();
    bytes.remove_prefix(*n);
  }
  return {};
}

void PipeWriter::close() noexcept { end_.reset(); }

std::unique_ptr<ChildProcess> spawn_process(const ProcessSpec& spec) {
  detail::ExecPlan plan;
  std::error_code ec;
  // The working folder changes before exec, so a relative program must be fixed here.
  std::filesystem::path program = spec.program;
  // Resolved against our own current folder: with "/srv" current, "bin/tool" becomes
  // "/srv/bin/tool" whatever spec.directory says. If that fails, the path is used as given.
  if (program.is_relative()) {
    program = std::filesystem::absolute(program, ec);
    if (ec) program = spec.program;
  }
  plan.candidates = {program.string()};
  plan.argv.reserve(spec.args.size() + 1);
  // The child sees the program name as the caller wrote it, not the absolute path used to find it.
  plan.argv.push_back(spec.program.string());
  for (const auto& a : spec.args) plan.argv.push_back(a);
  plan.directory = spec.directory.string();
  plan.watchdog = true;

  // Indexed like the child's descriptors: 0 is its input, 1 its output, 2 its error stream.
  detail::Pipe pipes[3];
  for (auto& pipe : pipes) {
    auto made = detail::make_pipe();
    if (!made) throw os_error("could not create a pipe: ", made.error());
    pipe = std::move(*made);
  }
  // Our end of the input waits in poll, never in write (see write_end).
  const int flags = ::fcntl(pipes[0].write.get(), F_GETFL);
  // The two ends of a pipe have separate status flags, so the child's reading end stays blocking,
  // as ordinary programs expect. The old flags are read first so that they are kept.
  if (flags < 0 || ::fcntl(pipes[0].write.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw os_error("could not prepare a pipe: ", errno);
  }
  // The child's ends leave this array and ours stay. A writing end of the output left open in this
  // process would keep our reads from ever reaching end of stream.
  plan.streams = {std::move(pipes[0].read), std::move(pipes[1].write), std::move(pipes[2].write)};

  auto launched = detail::launch(std::move(plan));
  if (!launched) throw launch_error(launched.error());

  auto state = std::make_unique<detail::ChildState>();
  state->pid = static_cast<std::uint32_t>(launched->pid);
  state->pidfd = std::move(launched->pidfd);
  state->lifeline = std::move(launched->lifeline);
  state->watchdog_pidfd = std::move(launched->watchdog_pidfd);
  state->in = PipeWriter(std::make_unique<detail::PipeEnd>(std::move(pipes[0].write)));
  state->out = PipeReader(std::make_unique<detail::PipeEnd>(std::move(pipes[1].read)));
  state->err = PipeReader(std::make_unique<detail::PipeEnd>(std::move(pipes[2].read)));
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

ChildProcess::ChildProcess(std::unique_ptr<detail::ChildState> state) noexcept : state_(std::move(state)) {}

ChildProcess::~ChildProcess() { end_group(); }

std::uint32_t ChildProcess::id() const noexcept { return state_->pid; }

// Each stream can be taken once; a second call gives a writer or reader without an end, whose
// calls return EBADF. end_group no longer closes a stream that was taken, so its new owner has to.
PipeWriter ChildProcess::take_stdin() { return std::move(state_->in); }
PipeReader ChildProcess::take_stdout() { return std::move(state_->out); }
PipeReader ChildProcess::take_stderr() { return std::move(state_->err); }

std::optional<ExitStatus> ChildProcess::wait() { return collect(true); }
std::optional<ExitStatus> ChildProcess::try_wait() { return collect(false); }

// Shared by wait and try_wait. Gives nothing when the child is still running in the non-blocking
// case, when it was already reaped without its status being collected, or when waitid fails.
std::optional<ExitStatus> ChildProcess::collect(bool block) {
  auto& s = *state_;
  if (s.status) return s.status;
  if (!s.pidfd || s.ended) return std::nullopt;
  siginfo_t info{};
  // WNOWAIT leaves the child as a zombie, so its pid is not reused before end_group signals the
  // group.
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  for (;;) {
    int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s.pidfd.get()), &info, flags);
    if (r == 0) break;
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;  // WNOHANG and still running
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    status.signal = info.si_status;
    // Follows the shell's convention: SIGSEGV (11) gives 139, and a SIGKILL (9) from elsewhere
    // gives 137. A SIGKILL after our own terminate gives 1 instead; the signal field is set either
    // way.
    status.code = (info.si_status == SIGKILL && s.terminated) ? 1 : 128 + info.si_status;
  } else {
    return std::nullopt;  // stopped or continued: not an exit
  }
  s.status = status;
  return s.status;
}

// A pidfd becomes readable when its process ends, so this neither waits nor touches the stored
// status.
bool ChildProcess::has_exited() const noexcept {
  if (!state_->pidfd) return state_->ended;
  return poll_now(state_->pidfd.get());
}

// Signals the child alone, not its group. True means the signal was sent, not that the child is
// gone yet.
bool ChildProcess::terminate() noexcept {
  auto& s = *state_;
  if (!s.pidfd || s.ended) return false;
  // Marked before the signal: the exit waiter can see the death before this call returns.
  const bool before = s.terminated.exchange(true);
  if (detail::pidfd_send_signal(s.pidfd.get(), SIGKILL) != 0) {
    s.terminated = before;
    return false;
  }
  return true;
}

void ChildProcess::end_group() noexcept {
  auto& s = *state_;
  if (s.ended) return;
  // Makes a second call, such as the destructor's, do nothing. A status not collected before this
  // point is lost, since the reaping below does not store it.
  s.ended = true;
  s.in.close();
  if (s.pidfd) {
    // Not reaped yet, so the group id is still ours and cannot name strangers.
    ::kill(-static_cast<pid_t>(s.pid), SIGKILL);
    detail::reap(s.pidfd.get());
  }
  // The watchdog has to be gone before the lifeline closes. Otherwise the close would make it kill
  // the group by an id that, with the child reaped, may already belong to others.
  if (s.watchdog_pidfd) {
    detail::pidfd_send_signal(s.watchdog_pidfd.get(), SIGKILL);
    detail::reap(s.watchdog_pidfd.get());
  }
  s.lifeline.reset();
  s.out.close();
  s.err.close();
}

std::optional<ProcessHandle> ProcessHandle::open(std::uint32_t pid) {
  // Larger values would turn negative as a pid_t: 4294967295 would become -1. Zero does not name a
  // single process either.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  // The pidfd stays tied to this very process, so a later reuse of the number cannot redirect
  // alive or terminate.
  int fd = detail::pidfd_open(static_cast<pid_t>(pid));
  if (fd < 0) return std::nullopt;
  auto opened = std::make_shared<detail::OpenedProcess>();
  opened->pidfd.reset(fd);
  return ProcessHandle(pid, std::move(opened));
}

bool ProcessHandle::alive() const noexcept {
  pollfd p{process_->pidfd.get(), POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  // Only a poll that finds nothing means alive. An exited process that its parent has not reaped
  // yet counts as dead, and so does a failed poll.
  return r == 0;
}

bool ProcessHandle::terminate() const noexcept {
  return detail::pidfd_send_signal(process_->pidfd.get(), SIGKILL) == 0;
}

}  // namespace varn::platform
