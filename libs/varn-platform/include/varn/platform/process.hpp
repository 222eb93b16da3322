// Supervised child processes: launched with three piped standard streams, kept in a
// process group of their own that is killed as a whole when the run ends, when the
// handle is dropped and when this program ends for any reason (also SIGKILL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

namespace varn::platform {

namespace detail {
struct PipeEnd;
struct CancelEvent;
struct ChildState;
struct OpenedProcess;
}  // namespace detail

// A failed process operation. what() is a short lower-case text such as
// "permission denied"; code() is the operating-system error behind it.
class ProcessError : public std::runtime_error {
 public:
  ProcessError(const std::string& what, std::error_code code) : std::runtime_error(what), code_(code) {}
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// Lets a thread blocked on a pipe give up, for instance when the pipe is held open by a
// process that escaped its group. One cancel may serve several pipes; once fired it stays so.
class PipeCancel {
 public:
  PipeCancel();  // throws ProcessError
  PipeCancel(const PipeCancel&) = delete;
  PipeCancel& operator=(const PipeCancel&) = delete;
  ~PipeCancel();

  // Safe from any thread, also while others wait.
  void cancel() noexcept;
  bool cancelled() const noexcept;

 private:
  friend class PipeReader;
  friend class PipeWriter;
  std::unique_ptr<detail::CancelEvent> event_;
};

// Our reading end of a pipe from a child's standard output or error. Empty once closed
// or moved from.
class PipeReader {
 public:
  PipeReader() noexcept;
  explicit PipeReader(std::unique_ptr<detail::PipeEnd> end) noexcept;
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  explicit operator bool() const noexcept { return end_ != nullptr; }

  // Waits for at least one byte and reads what is there: the count read, 0 at the end of
  // the stream. With `cancel`, fails with "cancelled" once it has fired.
  Result<std::size_t, IoError> read(std::span<char> buffer);
  Result<std::size_t, IoError> read(std::span<char> buffer, const PipeCancel& cancel);

  void close() noexcept;

 private:
  std::unique_ptr<detail::PipeEnd> end_;
};

// Our writing end of a pipe to a child's standard input. Closing it ends the child's input.
class PipeWriter {
 public:
  PipeWriter() noexcept;
  explicit PipeWriter(std::unique_ptr<detail::PipeEnd> end) noexcept;
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  explicit operator bool() const noexcept { return end_ != nullptr; }

  // Waits for room and writes some of the bytes: the count written, at least 1 unless
  // `bytes` is empty. Fails when the reader has gone (a broken pipe) and, with `cancel`,
  // with "cancelled" once it has fired.
  Result<std::size_t, IoError> write(std::span<const char> bytes);
  Result<std::size_t, IoError> write(std::span<const char> bytes, const PipeCancel& cancel);
  // Writes all of `bytes`, waiting for room as often as needed.
  Result<void, IoError> write_all(std::string_view bytes);

  void close() noexcept;

 private:
  std::unique_ptr<detail::PipeEnd> end_;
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

  std::uint32_t id() const noexcept;

  // Our ends of the three pipes; each can be taken once (later: an empty one).
  PipeWriter take_stdin();
  PipeReader take_stdout();
  PipeReader take_stderr();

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
  explicit ChildProcess(std::unique_ptr<detail::ChildState> state) noexcept;
  std::optional<ExitStatus> collect(bool block);
  std::unique_ptr<detail::ChildState> state_;
};

// Launches a process. Errors of the exec itself (missing file, not executable, bad
// working folder) are thrown as ProcessError, never seen as an exit 127. Writing to a
// process that has gone fails with an error instead of ending us.
std::unique_ptr<ChildProcess> spawn_process(const ProcessSpec& spec);

// A handle on any process by its id: once opened, signals reach exactly that process
// even if its id passes to another one later.
class ProcessHandle {
 public:
  // Empty when no process with this id exists (or it cannot be opened).
  static std::optional<ProcessHandle> open(std::uint32_t pid);

  std::uint32_t pid() const noexcept { return pid_; }
  // True while the process has not exited.
  bool alive() const noexcept;
  // Ends it by force; false when that could not be done.
  bool terminate() const noexcept;

 private:
  ProcessHandle(std::uint32_t pid, std::shared_ptr<const detail::OpenedProcess> process)
      : pid_(pid), process_(std::move(process)) {}
  std::uint32_t pid_;
  std::shared_ptr<const detail::OpenedProcess> process_;
};

}  // namespace varn::platform
