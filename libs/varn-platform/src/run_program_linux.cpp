/*
 * Runs a program with a time limit and captures its output, doing the fork and exec itself. The
 * child reports a failed setup or exec through a third pipe, which the parent reads before it
 * begins to collect output. A poll loop then drains both streams and watches for the exit, through
 * a pidfd where one can be had and by short waits otherwise. The exit is only peeked at in the
 * loop; finish reaps the child at the very end.
 */
#include "varn/platform/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace varn::platform {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Sole owner of a descriptor, with -1 for none. Copying is barred because two owners would close
// the same number twice, and by then it might name another file.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

void open_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec on both ends keeps stray copies out of the new program. For the report pipe it
  // is also the success signal: a working exec closes the writing end.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw RunProgramError("cannot start program: " + errno_text(errno));
  }
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const char* program, char* const* argv, int null_in, int out, int err, int report,
                             pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after prctl. If it died earlier, the child
  // already has another parent, and it leaves here.
  if (::getppid() != parent) ::_exit(127);
  const int targets[3] = {0, 1, 2};
  const int sources[3] = {null_in, out, err};
  for (int i = 0; i < 3; ++i) {
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the stream
    // would vanish at exec; the flag is cleared instead. In the other case the duplicate comes
    // without the flag.
    if (sources[i] == targets[i]) {
      ::fcntl(targets[i], F_SETFD, 0);
    } else if (::dup2(sources[i], targets[i]) < 0) {
      // Copied first because write may change errno.
      int e = errno;
      (void)!::write(report, &e, sizeof e);
      ::_exit(127);
    }
  }
  // A blocked signal mask and an ignored SIGPIPE survive exec, so both are put back to their
  // defaults for the new program.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execv(program, argv);
  // Reached only if execv failed, as on success it does not return.
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// The second kill still reaches the child should the group not exist.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

void fill_status(ProgramResult& result, int status) {
  // reap gives -1 when the child could not be waited for; the result then has neither exit code
  // nor signal.
  if (status == -1) return;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

int reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return status;
    if (errno != EINTR) return -1;
  }
}

// Drains what is available on a non-blocking descriptor; false at end of stream.
bool drain(int fd, std::string& into) {
  std::array<char, 65536> buffer;
  for (;;) {
    auto n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      into.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    throw RunProgramError("cannot read program output: " + errno_text(errno));
  }
}

}  // namespace

ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          RunOptions options) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.time_limit;

  const std::string program_text = program.string();
  std::vector<char*> argv;
  // Room for the program name and the closing null: three arguments make five entries. The
  // pointers borrow from program_text and arguments, which must stay unchanged until the fork.
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) throw RunProgramError("cannot start program: " + errno_text(errno));
  Pipe out, err, report;
  open_pipe(out);
  open_pipe(err);
  open_pipe(report);

  // Must be read before the fork, for the child to compare with getppid.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw RunProgramError("cannot start program: " + errno_text(errno));
  if (pid == 0) {
    exec_child(program_text.c_str(), argv.data(), null_in.get(), out.write.get(), err.write.get(), report.write.get(),
               parent);
  }
  ::setpgid(pid, pid);  // also in the parent, so a kill right away reaches the group
  // With our copies of the writing ends open, neither the streams nor the report pipe would ever
  // reach end of file, and the read below would hang.
  out.write.reset();
  err.write.reset();
  report.write.reset();
  null_in.reset();

  int exec_error = 0;
  ssize_t got;
  // Waits until the child has either started the program, which gives 0 bytes, or sent the errno
  // of its failure, which gives a whole int.
  while ((got = ::read(report.read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    // No kill is needed, as the child exits by itself right after its report.
    reap(pid);
    throw RunProgramError("cannot start program: " + errno_text(exec_error));
  }

  // Without kernel support the call gives -1, and the loop falls back to asking waitid after each
  // wake-up.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

  ProgramResult result;
  bool out_open = true, err_open = true, exited = false;
  // The child is reaped only once the run is over: until then its id (and that of its group)
  // cannot pass to another process, so the time-out's kill reaches only what we started.
  // Reaped by someone else (a process-wide SIGCHLD policy), it is never signalled.
  bool reaped_elsewhere = false;
  auto finish = [&](bool kill) {
    if (reaped_elsewhere) return;
    if (kill) kill_group(pid);
    fill_status(result, reap(pid));
  };
  try {
    while (out_open || err_open || !exited) {
      auto now = Clock::now();
      if (now >= deadline) {
        finish(true);
        result.timed_out = true;
        return result;
      }
      auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      int out_slot = -1, err_slot = -1, pid_slot = -1;
      if (out_open) {
        out_slot = static_cast<int>(count);
        fds[count++] = {out.read.get(), POLLIN, 0};
      }
      if (err_open) {
        err_slot = static_cast<int>(count);
        fds[count++] = {err.read.get(), POLLIN, 0};
      }
      int wait_ms = static_cast<int>(std::min<long long>(remaining, 60'000));
      if (!exited) {
        if (pidfd.get() >= 0) {
          pid_slot = static_cast<int>(count);
          fds[count++] = {pidfd.get(), POLLIN, 0};
        } else if (!out_open && !err_open) {
          wait_ms = std::min(wait_ms, 10);  // no pidfd: look again shortly
        }
      }
      // With both streams closed and no pidfd the list is empty, and poll is just a sleep of at
      // most 10 ms.
      int ready = ::poll(fds.data(), count, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw RunProgramError("cannot read program output: " + errno_text(errno));
      }
      if (out_slot >= 0 && fds[out_slot].revents != 0) {
        out_open = drain(out.read.get(), result.standard_output);
      }
      if (err_slot >= 0 && fds[err_slot].revents != 0) {
        err_open = drain(err.read.get(), result.standard_error);
      }
      // Without a pidfd no event tells of the exit, so it is checked on each round.
      if (!exited && (pid_slot < 0 || fds[pid_slot].revents != 0)) {
        siginfo_t info{};
        int r;
        while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
               errno == EINTR) {
        }
        // With WNOHANG, waitid also returns 0 for a running child, but then leaves si_pid at 0.
        if (r == 0 && info.si_pid == pid) exited = true;
        if (r < 0 && errno == ECHILD) {
          exited = true;
          reaped_elsewhere = true;
        }
      }
    }
  } catch (...) {
    finish(true);
    throw;
  }
  finish(false);
  return result;
}

}  // namespace varn::platform
