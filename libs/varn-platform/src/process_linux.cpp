#include "varn/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "varn/log/log.hpp"

extern char** environ;

namespace varn::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

constexpr const char* kLogTarget = "varn_platform::process";

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string error_text(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

ProcessError os_error(const std::string& what, int err) {
  return ProcessError(what + error_text(err), std::error_code(err, std::system_category()));
}

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error("could not create a pipe: ", errno);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What the child reports through its error pipe when it cannot exec.
enum class Stage : int { setup = 1, directory = 2, exec = 3 };

struct Prepared {
  std::string program;
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::string directory;
};

struct Launched {
  pid_t pid = 0;
  UniqueFd pidfd, in, out, err, lifeline, watchdog_pidfd;
};

// Only async-signal-safe calls from here to exec: other threads may hold locks.
[[noreturn]] void report_and_exit(int report_fd, Stage stage) {
  int message[2] = {static_cast<int>(stage), errno};
  ssize_t ignored = ::write(report_fd, message, sizeof message);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(const Prepared& p, pid_t parent, int in_r, int out_w, int err_w, int report_w) {
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report_w, Stage::setup);
  // The parent may have gone between fork and prctl.
  if (::getppid() != parent) ::_exit(127);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals (SIGPIPE in particular) would stay ignored across exec.
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }

  // Lift the pipe ends above 2 first so that none is overwritten by another dup2.
  int lifted[3] = {::fcntl(in_r, F_DUPFD_CLOEXEC, 3), ::fcntl(out_w, F_DUPFD_CLOEXEC, 3),
                   ::fcntl(err_w, F_DUPFD_CLOEXEC, 3)};
  for (int target = 0; target < 3; ++target) {
    if (lifted[target] < 0 || ::dup2(lifted[target], target) < 0) report_and_exit(report_w, Stage::setup);
  }

  if (!p.directory.empty() && ::chdir(p.directory.c_str()) != 0) {
    report_and_exit(report_w, Stage::directory);
  }
  ::execve(p.program.c_str(), p.argv.data(), environ);
  report_and_exit(report_w, Stage::exec);
}

// Sits in the child's process group and kills the group once our end of the lifeline
// closes, which happens when this program ends in any way, SIGKILL included.
[[noreturn]] void run_watchdog(int lifeline_r, pid_t group) {
  if (::setpgid(0, group) != 0) ::_exit(0);
  ::prctl(PR_SET_NAME, "varn-watchdog");  // so a process list tells it from the program
  if (lifeline_r != 3 && ::dup2(lifeline_r, 3) < 0) ::_exit(0);
  // Hold nothing of ours open, our standard streams included: whoever reads them
  // must see them close when we end.
  if (::close_range(0, 2, 0) != 0 || ::close_range(4, ~0U, 0) != 0) {
    for (int fd = 0; fd < 65536; ++fd) {
      if (fd != 3) ::close(fd);
    }
  }
  char byte;
  for (;;) {
    ssize_t n = ::read(3, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) continue;
    break;
  }
  ::kill(-group, SIGKILL);
  ::_exit(0);
}

void reap(int pidfd) {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

Launched launch(const Prepared& p) {
  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe(), report = make_pipe(), life = make_pipe();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw os_error("could not fork: ", errno);
  if (pid == 0) run_child(p, parent, in.read.get(), out.write.get(), err.write.get(), report.write.get());

  ::setpgid(pid, pid);  // also here, so nothing depends on which side runs first
  Launched result;
  result.pid = pid;
  result.pidfd.reset(pidfd_open(pid));
  if (!result.pidfd) {
    int e = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw os_error("could not open the process: ", e);
  }
  in.read.reset();
  out.write.reset();
  err.write.reset();
  report.write.reset();

  int message[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof message) {
    ssize_t n = ::read(report.read.get(), reinterpret_cast<char*>(message) + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 0) {
    reap(result.pidfd.get());
    int e = got == sizeof message ? message[1] : EIO;
    switch (static_cast<Stage>(message[0])) {
      case Stage::directory:
        throw os_error("could not enter the working folder: ", e);
      case Stage::exec:
        throw ProcessError(error_text(e), std::error_code(e, std::system_category()));
      default:
        throw os_error("could not prepare the process: ", e);
    }
  }

  pid_t watchdog = ::fork();
  if (watchdog == 0) run_watchdog(life.read.get(), pid);
  if (watchdog < 0) {
    varn::log::warn(kLogTarget, "could not start the process watchdog", {{"error", error_text(errno)}});
  } else {
    result.watchdog_pidfd.reset(pidfd_open(watchdog));
    if (!result.watchdog_pidfd) {
      // Without a pidfd we can still reap it by id once the group is killed.
      while (::waitpid(watchdog, nullptr, WNOHANG) < 0 && errno == EINTR) {
      }
    }
  }
  result.in = std::move(in.write);
  result.out = std::move(out.read);
  result.err = std::move(err.read);
  result.lifeline = std::move(life.write);
  return result;
}

// The parent-death signal fires when the forking thread ends, not the process, so
// every launch happens on this one thread, which lives as long as the program.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed, see above
    return *spawner;
  }

  Launched run(const Prepared& p) {
    Job job{&p, {}};
    auto future = job.promise.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
    }
    wake_.notify_one();
    return future.get();
  }

 private:
  struct Job {
    const Prepared* prepared;
    std::promise<Launched> promise;
  };

  Spawner() {
    ::signal(SIGPIPE, SIG_IGN);
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      Job* job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
      }
      try {
        job->promise.set_value(launch(*job->prepared));
      } catch (...) {
        job->promise.set_exception(std::current_exception());
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> jobs_;
};

}  // namespace

std::unique_ptr<ChildProcess> spawn_process(const ProcessSpec& spec) {
  Prepared p;
  std::error_code ec;
  // The working folder changes before exec, so a relative program must be fixed here.
  std::filesystem::path program = spec.program;
  if (program.is_relative()) {
    program = std::filesystem::absolute(program, ec);
    if (ec) program = spec.program;
  }
  p.program = program.string();
  p.strings.reserve(spec.args.size() + 1);
  p.strings.push_back(spec.program.string());
  for (const auto& a : spec.args) p.strings.push_back(a);
  for (auto& s : p.strings) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  p.directory = spec.directory.string();

  Launched l = Spawner::instance().run(p);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = static_cast<std::uint32_t>(l.pid);
  child->pidfd_ = std::move(l.pidfd);
  child->stdin_ = std::move(l.in);
  child->stdout_ = std::move(l.out);
  child->stderr_ = std::move(l.err);
  child->lifeline_ = std::move(l.lifeline);
  child->watchdog_pidfd_ = std::move(l.watchdog_pidfd);
  return child;
}

ChildProcess::~ChildProcess() { end_group(); }

std::optional<ExitStatus> ChildProcess::wait() { return collect(true); }
std::optional<ExitStatus> ChildProcess::try_wait() { return collect(false); }

std::optional<ExitStatus> ChildProcess::collect(bool block) {
  if (status_) return status_;
  if (!pidfd_ || ended_) return std::nullopt;
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  for (;;) {
    int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, flags);
    if (r == 0) break;
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;  // WNOHANG and still running
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    status.signal = info.si_status;
    status.code = (info.si_status == SIGKILL && terminated_) ? 1 : 128 + info.si_status;
  } else {
    return std::nullopt;  // stopped or continued: not an exit
  }
  status_ = status;
  return status_;
}

bool ChildProcess::has_exited() const noexcept {
  if (!pidfd_) return ended_;
  pollfd p{pidfd_.get(), POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return r > 0;
}

bool ChildProcess::terminate() noexcept {
  if (!pidfd_ || ended_) return false;
  // Marked before the signal: the exit waiter can see the death before this call returns.
  const bool before = terminated_.exchange(true);
  if (pidfd_send_signal(pidfd_.get(), SIGKILL) != 0) {
    terminated_ = before;
    return false;
  }
  return true;
}

void ChildProcess::end_group() noexcept {
  if (ended_) return;
  ended_ = true;
  stdin_.reset();
  if (pidfd_) {
    // Not reaped yet, so the group id is still ours and cannot name strangers.
    ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    reap(pidfd_.get());
  }
  if (watchdog_pidfd_) {
    pidfd_send_signal(watchdog_pidfd_.get(), SIGKILL);
    reap(watchdog_pidfd_.get());
  }
  lifeline_.reset();
  stdout_.reset();
  stderr_.reset();
}

PipeCancel::PipeCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) throw os_error("could not create an event: ", errno);
}

void PipeCancel::cancel() noexcept {
  std::uint64_t one = 1;
  ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
  (void)ignored;
}

bool PipeCancel::cancelled() const noexcept {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

namespace {

// Waits until `fd` is ready for `events` or `cancel` fires; false on cancel or error.
bool wait_ready(int fd, short events, const PipeCancel& cancel) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) {
      errno = ECANCELED;
      return false;
    }
    if (p[0].revents & POLLNVAL) {
      errno = EBADF;
      return false;
    }
    if (p[0].revents != 0) return true;  // ready, hung up or failed: the call itself tells
  }
}

}  // namespace

std::ptrdiff_t read_pipe(int fd, char* buffer, std::size_t size, const PipeCancel& cancel) {
  for (;;) {
    if (!wait_ready(fd, POLLIN, cancel)) return -1;
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

std::ptrdiff_t write_pipe(int fd, const char* data, std::size_t size, const PipeCancel& cancel) {
  if (size == 0) return 0;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  for (;;) {
    ssize_t n = ::write(fd, data, size);
    if (n > 0) return n;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
    if (!wait_ready(fd, POLLOUT, cancel)) return -1;
  }
}

std::optional<ProcessHandle> ProcessHandle::open(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  int fd = pidfd_open(static_cast<pid_t>(pid));
  if (fd < 0) return std::nullopt;
  return ProcessHandle(pid, std::make_shared<UniqueFd>(fd));
}

bool ProcessHandle::alive() const noexcept {
  pollfd p{fd_->get(), POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return r == 0;
}

bool ProcessHandle::terminate() const noexcept { return pidfd_send_signal(fd_->get(), SIGKILL) == 0; }

}  // namespace varn::platform
