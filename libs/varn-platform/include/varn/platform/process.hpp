// Supervised child processes: launched with three piped standard streams, kept in a
// process group of their own that is killed as a whole when the run ends, when the
// handle is dropped and when this program ends for any reason (also SIGKILL).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace varn::platform {

// A failed process operation. what() is a short lower-case text such as
// "permission denied"; code() is the operating-system error behind it.
class ProcessError : public std::runtime_error {
 public:
  ProcessError(const std::string& what, std::error_code code) : std::runtime_error(what), code_(code) {}
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct ProcessSpec {
  std::filesystem::path program;    // run as given, no PATH search
  std::vector<std::string> args;    // the arguments after the program
  std::filesystem::path directory;  // working folder; empty keeps ours
  // The environment is inherited unchanged.
};

struct ExitStatus {
  // The exit code. A process ended by terminate() reports 1; one ended by
  // another signal reports 128 + the signal number.
  int code = 0;
  std::optional<int> signal;  // the signal that ended it, if any
};

// A launched process. Dropping it ends the process and everything it started.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  std::uint32_t id() const noexcept { return pid_; }

  // The parent's ends of the three pipes; each can be taken once.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // A descriptor that becomes readable once the process has exited; for poll or an
  // event loop. Owned by this object.
  int exit_fd() const noexcept { return pidfd_.get(); }

  // Waits for the exit (blocking). The process stays a zombie until end_group(),
  // so its group cannot pass to another program meanwhile. Empty when waiting
  // failed.
  std::optional<ExitStatus> wait();
  // The exit status when the process has exited, without waiting.
  std::optional<ExitStatus> try_wait();
  // True once the process has exited. Changes nothing, so it may be asked while another
  // thread waits.
  bool has_exited() const noexcept;

  // Ends the process (not its group) by force; false when the signal could not be
  // sent. The run keeps waiting for the exit as usual.
  bool terminate() noexcept;

  // Kills every process left in the group, reaps the process and retires the
  // watchdog. Idempotent; the destructor calls it.
  void end_group() noexcept;

 private:
  friend std::unique_ptr<ChildProcess> spawn_process(const ProcessSpec& spec);
  ChildProcess() = default;
  std::optional<ExitStatus> collect(bool block);

  std::uint32_t pid_ = 0;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  UniqueFd lifeline_;  // our end; the watchdog kills the group when it closes
  UniqueFd watchdog_pidfd_;
  std::optional<ExitStatus> status_;
  std::atomic<bool> terminated_ = false;
  bool ended_ = false;
};

// Launches a process from the one long-lived spawner thread (the parent-death signal
// follows the thread that forked). Errors of the exec itself (missing file, not
// executable, bad working folder) are thrown as ProcessError, never seen as an
// exit 127. Also ignores SIGPIPE for the whole program, so writing to a process
// that has gone fails with an error instead of ending us.
std::unique_ptr<ChildProcess> spawn_process(const ProcessSpec& spec);

// Lets a thread blocked in read_pipe or write_pipe give up, for instance when the pipe
// is held open by a process that escaped its group.
class PipeCancel {
 public:
  PipeCancel();  // throws ProcessError
  void cancel() noexcept;
  bool cancelled() const noexcept;
  int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Reads what is there, waiting for at least one byte: the count read, 0 at the end of
// the stream, -1 on an error or once `cancel` has fired.
std::ptrdiff_t read_pipe(int fd, char* buffer, std::size_t size, const PipeCancel& cancel);
// Writes some of the bytes, waiting for room: the count written (at least 1), or -1 on
// an error (the reader has gone: EPIPE) or once `cancel` has fired. Puts the descriptor
// into non-blocking mode.
std::ptrdiff_t write_pipe(int fd, const char* data, std::size_t size, const PipeCancel& cancel);

// A handle on any process by its id, through a pidfd: once opened, signals reach
// exactly that process even if its id passes to another one later.
class ProcessHandle {
 public:
  // Empty when no process with this id exists (or it cannot be opened).
  static std::optional<ProcessHandle> open(std::uint32_t pid);

  std::uint32_t pid() const noexcept { return pid_; }
  // True while the process has not exited.
  bool alive() const noexcept;
  // SIGKILL through the pidfd; false when it could not be sent.
  bool terminate() const noexcept;

 private:
  ProcessHandle(std::uint32_t pid, std::shared_ptr<UniqueFd> fd) : pid_(pid), fd_(std::move(fd)) {}
  std::uint32_t pid_;
  std::shared_ptr<UniqueFd> fd_;
};

}  // namespace varn::platform
