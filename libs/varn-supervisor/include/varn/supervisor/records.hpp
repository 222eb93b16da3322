// The plain records a supervisor reports: server states, console lines, resource samples,
// start-up diagnoses, exit reports, boot phases and the error of its operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace varn::supervisor {

// Durations travel as whole seconds plus nanoseconds; negative values are written as zero.
using Duration = std::chrono::nanoseconds;

enum class ServerState : std::uint8_t {
  never_started = 0,
  stopped = 1,
  starting = 2,
  running = 3,
  stopping = 4,
  crashed = 5,
  unknown = 6,
};

// The snake_case name, as used in JSON and messages.
std::string_view state_name(ServerState state);
// starting, running and stopping: a start is refused in these.
bool is_active(ServerState state);

// Which output pipe a console line came from ("stdout" / "stderr" in JSON).
enum class LogStream : std::uint8_t { std_out = 0, std_err = 1 };
std::string_view stream_name(LogStream stream);

struct LogLine {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  LogStream stream = LogStream::std_out;
  std::string text;
  bool truncated = false;

  bool operator==(const LogLine&) const = default;
};

struct ProcessMetrics {
  std::uint64_t at_ms = 0;
  float cpu_percent = 0.0f;  // 0 to 100, NaN when unknown (written as null)
  std::uint64_t memory_bytes = 0;
  std::optional<std::uint64_t> max_heap_bytes;
  std::uint64_t uptime_secs = 0;
};

enum class StartupFailureKind : std::uint8_t {
  eula_not_accepted = 0,
  port_in_use = 1,
  java_too_old = 2,
  heap_too_large = 3,
  jar_unreadable = 4,
  jvm_init_failed = 5,
};
std::string_view failure_kind_name(StartupFailureKind kind);

// A diagnosed reason why a server failed to start. Only java_too_old uses the two Java
// versions and only heap_too_large uses requested_mb; the other kinds leave them empty.
struct StartupFailure {
  StartupFailureKind kind = StartupFailureKind::jvm_init_failed;
  std::optional<std::uint32_t> required_java;
  std::optional<std::uint32_t> found_java;
  std::optional<std::uint64_t> requested_mb;

  static StartupFailure of(StartupFailureKind kind) { return StartupFailure{kind, {}, {}, {}}; }
  static StartupFailure java_too_old(std::optional<std::uint32_t> required, std::optional<std::uint32_t> found) {
    return StartupFailure{StartupFailureKind::java_too_old, required, found, {}};
  }
  static StartupFailure heap_too_large(std::optional<std::uint64_t> mb) {
    return StartupFailure{StartupFailureKind::heap_too_large, {}, {}, mb};
  }

  bool operator==(const StartupFailure&) const = default;
};

enum class ExitOutcome : std::uint8_t {
  clean = 0,
  self_stopped = 1,
  crashed = 2,
  killed = 3,
  startup_failed = 4,
  disappeared = 5,
};
std::string_view outcome_name(ExitOutcome outcome);

struct ExitReport {
  ExitOutcome outcome = ExitOutcome::clean;
  std::optional<std::int32_t> code;  // the exit status read as signed; none when none was reported
  Duration ran_for{0};
  bool requested = false;
  bool forced = false;
  bool was_ready = false;
  std::optional<StartupFailure> diagnosis;
  std::vector<LogLine> tail;  // newest lines of the run, oldest first, at most 200

  bool operator==(const ExitReport&) const = default;
};

// A full copy, the tail line by line: every waiter and the "exited" event get their own.
ExitReport clone_exit_report(const ExitReport& report);

// How far a server's start has got, inferred from its console.
enum class BootPhase : std::uint8_t {
  launching = 0,
  preparing_files = 1,
  loading_content = 2,
  starting_server = 3,
  loading_world = 4,
  generating_world = 5,
  ready = 6,
};
inline constexpr std::uint8_t PHASE_COUNT = 6;
std::string_view phase_name(BootPhase phase);
std::string_view phase_label(BootPhase phase);
// The phase number times 100 divided by PHASE_COUNT, in integer arithmetic.
std::uint8_t phase_percent(BootPhase phase);

enum class SupervisorErrorKind : std::uint8_t {
  DirectoryMissing,
  JavaMissing,
  JarMissing,
  Launch,
  AlreadyActive,
  NotRunning,
  TaskEnded,
  // A console command holding a carriage return or line feed: one send is one command.
  InvalidCommand,
};

// The error of the supervisor's operations. `path` is set for the three *Missing kinds,
// `cause` for Launch (its own text is the reason) and `state` for AlreadyActive.
struct SupervisorError {
  SupervisorErrorKind kind = SupervisorErrorKind::TaskEnded;
  std::filesystem::path path;
  std::error_code cause;
  std::string cause_text;  // overrides cause.message() when the launcher knows better
  ServerState state = ServerState::unknown;

  static SupervisorError directory_missing(std::filesystem::path p);
  static SupervisorError java_missing(std::filesystem::path p);
  static SupervisorError jar_missing(std::filesystem::path p);
  static SupervisorError launch(std::error_code ec, std::string text = {});
  static SupervisorError already_active(ServerState s);
  static SupervisorError not_running();
  static SupervisorError task_ended();
  static SupervisorError invalid_command();

  // The launch error's own text (empty for other kinds).
  std::string reason() const;
};

std::string fmt_supervisor_error(const SupervisorError& error);

}  // namespace varn::supervisor
