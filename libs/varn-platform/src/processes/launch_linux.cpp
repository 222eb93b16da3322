#include "launch_linux.hpp"

#include "open_file_limit_linux.hpp"
#include "own_environment_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "varn/log/log.hpp"
#include "varn/platform/io_error.hpp"

namespace varn::platform::detail {

namespace {

constexpr const char* kLogTarget = "varn_platform::process";

// Everything the child needs, laid out before the fork: after it only async-signal-safe
// calls are allowed, as other threads may hold locks (the allocator's among them).
struct Prepared {
  std::vector<char*> candidates;
  std::vector<char*> argv;
  std::vector<char*> environment;
  const char* directory = nullptr;
  int streams[3] = {-1, -1, -1};
  bool dies_with_us = true;
  std::optional<rlimit> open_files;  // the limit the program gets back, when ours was raised
};

[[noreturn]] void report_and_exit(int report_fd, LaunchFailure::Stage stage, int error) {
  int message[2] = {static_cast<int>(stage), error};
  ssize_t ignored = ::write(report_fd, message, sizeof message);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(const Prepared& p, pid_t parent, int report_w) {
  using Stage = LaunchFailure::Stage;
  ::setpgid(0, 0);
  if (p.dies_with_us) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report_w, Stage::setup, errno);
    // The parent may have gone between fork and prctl.
    if (::getppid() != parent) ::_exit(127);
  }

  // The spawner thread blocks every signal, and ignored signals (SIGPIPE in particular)
  // would stay ignored across exec.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }

  // Lift the streams above 2 first so that none is overwritten by another dup2.
  int lifted[3];
  for (int i = 0; i < 3; ++i) lifted[i] = ::fcntl(p.streams[i], F_DUPFD_CLOEXEC, 3);
  for (int target = 0; target < 3; ++target) {
    if (lifted[target] < 0 || ::dup2(lifted[target], target) < 0) report_and_exit(report_w, Stage::setup, errno);
  }
  // A descriptor some library opened without close-on-exec must not reach the program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  // The open-file limit the process was started with, not the one it raised for itself. Only
  // now: the streams were lifted past every descriptor we hold, which may lie above that limit.
  if (p.open_files) (void)::setrlimit(RLIMIT_NOFILE, &*p.open_files);

  if (p.directory && ::chdir(p.directory) != 0) report_and_exit(report_w, Stage::directory, errno);
  int error = ENOENT;
  bool denied = false;
  for (char* candidate : p.candidates) {
    if (!candidate) break;
    ::execve(candidate, p.argv.data(), p.environment.data());
    error = errno;
    if (error == EACCES) {
      denied = true;
      continue;
    }
    // As execvp: a place that does not hold the program sends us on to the next.
    if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      report_and_exit(report_w, Stage::exec, error);
    }
  }
  report_and_exit(report_w, Stage::exec, denied ? EACCES : error);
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

Result<Launched, LaunchFailure> fork_exec(ExecPlan& plan) {
  using Stage = LaunchFailure::Stage;
  Prepared p;
  for (auto& c : plan.candidates) p.candidates.push_back(c.data());
  p.candidates.push_back(nullptr);
  for (auto& a : plan.argv) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  std::vector<std::string> environment = environment_for_children();
  for (auto& e : environment) p.environment.push_back(e.data());
  p.environment.push_back(nullptr);
  if (!plan.directory.empty()) p.directory = plan.directory.c_str();
  for (int i = 0; i < 3; ++i) p.streams[i] = plan.streams[i].get();
  p.dies_with_us = plan.dies_with_us;
  p.open_files = open_file_limit_at_start();

  auto report = make_pipe();
  if (!report) return LaunchFailure{Stage::pipe, report.error()};
  Pipe life;
  if (plan.watchdog) {
    auto made = make_pipe();
    if (!made) return LaunchFailure{Stage::pipe, made.error()};
    life = std::move(*made);
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return LaunchFailure{Stage::fork, errno};
  if (pid == 0) run_child(p, parent, report->write.get());

  ::setpgid(pid, pid);  // also here, so nothing depends on which side runs first
  Launched result;
  result.pid = pid;
  result.pidfd.reset(pidfd_open(pid));
  if (!result.pidfd) {
    int e = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return LaunchFailure{Stage::open, e};
  }
  for (auto& stream : plan.streams) stream.reset();
  report->write.reset();

  int message[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof message) {
    ssize_t n = ::read(report->read.get(), reinterpret_cast<char*>(message) + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 0) {
    reap(result.pidfd.get());
    if (got != sizeof message) return LaunchFailure{Stage::setup, EIO};
    return LaunchFailure{static_cast<Stage>(message[0]), message[1]};
  }

  if (plan.watchdog) {
    pid_t watchdog = ::fork();
    if (watchdog == 0) run_watchdog(life.read.get(), pid);
    if (watchdog < 0) {
      varn::log::warn(kLogTarget, "could not start the process watchdog", {{"error", os_error_message(errno)}});
    } else {
      result.watchdog_pidfd.reset(pidfd_open(watchdog));
      if (!result.watchdog_pidfd) {
        // Without a pidfd we can still reap it by id once the group is killed.
        while (::waitpid(watchdog, nullptr, WNOHANG) < 0 && errno == EINTR) {
        }
      }
    }
    result.lifeline = std::move(life.write);
  }
  return result;
}

class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: it must outlive every launch
    return *spawner;
  }

  Result<Launched, LaunchFailure> run(ExecPlan& plan) {
    Job job{&plan, {}};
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
    ExecPlan* plan;
    std::promise<Result<Launched, LaunchFailure>> promise;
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
        job->promise.set_value(fork_exec(*job->plan));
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

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

Result<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  return Pipe{Handle(fds[0]), Handle(fds[1])};
}

Result<Handle, int> open_null(bool for_writing) {
  int fd = ::open("/dev/null", (for_writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return errno;
  return Handle(fd);
}

std::vector<std::string> search_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  std::string path;
  if (const char* value = std::getenv("PATH")) {
    path = value;
  } else {
    path.resize(::confstr(_CS_PATH, nullptr, 0));
    ::confstr(_CS_PATH, path.data(), path.size());
    path.resize(std::strlen(path.c_str()));
  }
  std::vector<std::string> candidates;
  std::size_t at = 0;
  for (;;) {
    const std::size_t colon = path.find(':', at);
    std::string folder = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    // An empty entry means the working folder.
    candidates.push_back(folder.empty() ? program : folder + "/" + program);
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return candidates;
}

Result<Launched, LaunchFailure> launch(ExecPlan plan) { return Spawner::instance().run(plan); }

void reap(int pidfd) {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

}  // namespace varn::platform::detail
