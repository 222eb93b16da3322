/*
 * Runs a program to its end or to a time limit and returns its output, error output and exit
 * status. detail::launch starts it with empty input and two pipes; one poll loop then drains both
 * pipes and watches the pidfd. Reading both in the same loop matters, because a child blocked on
 * one full pipe would never finish the other. The loop only peeks at the exit, and the finish
 * lambda does the actual reaping once nothing more will be signalled.
 */
#include "varn/platform/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "launch_linux.hpp"

namespace varn::platform {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

RunProgramError start_error(int error) { return RunProgramError("cannot start program: " + errno_text(error)); }

// Sets either the exit code or the signal, depending on how the child ended; the other field keeps
// its default.
void fill_status(ProgramResult& result, const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) result.exit_code = info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) result.signal = info.si_status;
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
  // Taken before the launch, so the time spent starting the program counts towards the limit.
  const auto deadline = Clock::now() + options.time_limit;

  detail::ExecPlan plan;
  plan.candidates = {program.string()};
  plan.argv.reserve(arguments.size() + 1);
  plan.argv.push_back(program.string());
  for (const auto& argument : arguments) plan.argv.push_back(argument);
  // A program that reads its input sees end of file at once instead of waiting on our terminal.
  auto null_in = detail::open_null(false);
  if (!null_in) throw start_error(null_in.error());
  auto out = detail::make_pipe();
  if (!out) throw start_error(out.error());
  auto err = detail::make_pipe();
  if (!err) throw start_error(err.error());
  plan.streams = {std::move(*null_in), std::move(out->write), std::move(err->write)};

  auto launched = detail::launch(std::move(plan));
  if (!launched) throw start_error(launched.error().error);
  const int pidfd = launched->pidfd.get();
  ::fcntl(out->read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err->read.get(), F_SETFL, O_NONBLOCK);

  ProgramResult result;
  bool out_open = true, err_open = true, exited = false;
  // The child is reaped only once the run is over: until then its id (and that of its group)
  // cannot pass to another process, so the time-out's kill reaches only what we started.
  // Reaped by someone else (a process-wide SIGCHLD policy), it is never signalled.
  bool reaped_elsewhere = false;
  auto finish = [&](bool kill) {
    if (reaped_elsewhere) return;
    if (kill) {
      ::kill(-launched->pid, SIGKILL);
      detail::pidfd_send_signal(pidfd, SIGKILL);
    }
    siginfo_t info{};
    // Without WNOWAIT this wait does reap, so it must come after the kill. If it fails, the result
    // is left without a status.
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
      if (errno != EINTR) return;
    }
    fill_status(result, info);
  };
  try {
    // The child's exit alone is not enough: output may still sit in the pipes, and a descendant
    // that inherited them can keep them open until the deadline.
    while (out_open || err_open || !exited) {
      auto now = Clock::now();
      if (now >= deadline) {
        finish(true);
        result.timed_out = true;
        return result;
      }
      // Rounded up: 0.4 ms left becomes 1, where rounding down to 0 would make poll return at once
      // and spin until the deadline.
      auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      // Positions shift as streams close, so they are recorded on each round: once the output has
      // ended, the error stream is at 0 and the pidfd at 1.
      int out_slot = -1, err_slot = -1, pid_slot = -1;
      if (out_open) {
        out_slot = static_cast<int>(count);
        fds[count++] = {out->read.get(), POLLIN, 0};
      }
      if (err_open) {
        err_slot = static_cast<int>(count);
        fds[count++] = {err->read.get(), POLLIN, 0};
      }
      if (!exited) {
        pid_slot = static_cast<int>(count);
        fds[count++] = {pidfd, POLLIN, 0};
      }
      // The cap keeps the value within int; with 90 s left, poll wakes after 60 s and the loop
      // goes round again.
      int ready = ::poll(fds.data(), count, static_cast<int>(std::min<long long>(remaining, 60'000)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw RunProgramError("cannot read program output: " + errno_text(errno));
      }
      // A hang-up without data also lands here, and drain then reports the end of the stream.
      if (out_slot >= 0 && fds[out_slot].revents != 0) out_open = drain(out->read.get(), result.standard_output);
      if (err_slot >= 0 && fds[err_slot].revents != 0) err_open = drain(err->read.get(), result.standard_error);
      if (pid_slot >= 0 && fds[pid_slot].revents != 0) {
        siginfo_t info{};
        int r;
        while ((r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                             WEXITED | WNOHANG | WNOWAIT)) < 0 &&
               errno == EINTR) {
        }
        if (r == 0 && info.si_pid != 0) exited = true;
        if (r < 0 && errno == ECHILD) {
          exited = true;
          reaped_elsewhere = true;
        }
      }
    }
  } catch (...) {
    // Reading may throw, also when the output string cannot grow; the child must not outlive the
    // call.
    finish(true);
    throw;
  }
  finish(false);
  return result;
}

}  // namespace varn::platform
