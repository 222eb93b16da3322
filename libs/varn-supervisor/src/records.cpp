/*
 * Gives the supervisor's enums their fixed words and builds, copies and describes its records. The
 * *_name functions supply the words that the JSON events carry, so changing one changes what
 * readers of those events see. The SupervisorError factories set the kind and the fields that kind
 * uses, and fmt_supervisor_error reads the same fields back to make a sentence.
 */
#include "varn/supervisor/records.hpp"

#include "varn/platform/paths.hpp"

namespace varn::supervisor {

std::string_view state_name(ServerState state) {
  switch (state) {
    case ServerState::never_started:
      return "never_started";
    case ServerState::stopped:
      return "stopped";
    case ServerState::starting:
      return "starting";
    case ServerState::running:
      return "running";
    case ServerState::stopping:
      return "stopping";
    case ServerState::crashed:
      return "crashed";
    case ServerState::unknown:
      return "unknown";
  }
  // Reached for a value not listed above, which gives an empty name. With no default case, a
  // compiler can warn when a new state is missing from the switch.
  return {};
}

// A server that is stopping still counts as active, because its process has not ended yet. An
// unknown state does not.
bool is_active(ServerState state) {
  return state == ServerState::starting || state == ServerState::running || state == ServerState::stopping;
}

// The words differ from the enumerators, since stdout and stderr are macros in the C library and
// could not name them.
std::string_view stream_name(LogStream stream) {
  switch (stream) {
    case LogStream::std_out:
      return "stdout";
    case LogStream::std_err:
      return "stderr";
  }
  return {};
}

std::string_view failure_kind_name(StartupFailureKind kind) {
  switch (kind) {
    case StartupFailureKind::eula_not_accepted:
      return "eula_not_accepted";
    case StartupFailureKind::port_in_use:
      return "port_in_use";
    case StartupFailureKind::java_too_old:
      return "java_too_old";
    case StartupFailureKind::heap_too_large:
      return "heap_too_large";
    case StartupFailureKind::jar_unreadable:
      return "jar_unreadable";
    case StartupFailureKind::jvm_init_failed:
      return "jvm_init_failed";
  }
  return {};
}

// The run picks the outcome in decide_outcome: killed is a requested end that had to be forced,
// self_stopped an unrequested exit with code 0 after the server was ready, and disappeared an
// unrequested end with no exit code and no diagnosed startup failure.
std::string_view outcome_name(ExitOutcome outcome) {
  switch (outcome) {
    case ExitOutcome::clean:
      return "clean";
    case ExitOutcome::self_stopped:
      return "self_stopped";
    case ExitOutcome::crashed:
      return "crashed";
    case ExitOutcome::killed:
      return "killed";
    case ExitOutcome::startup_failed:
      return "startup_failed";
    case ExitOutcome::disappeared:
      return "disappeared";
  }
  return {};
}

std::string_view phase_name(BootPhase phase) {
  switch (phase) {
    case BootPhase::launching:
      return "launching";
    case BootPhase::preparing_files:
      return "preparing_files";
    case BootPhase::loading_content:
      return "loading_content";
    case BootPhase::starting_server:
      return "starting_server";
    case BootPhase::loading_world:
      return "loading_world";
    case BootPhase::generating_world:
      return "generating_world";
    case BootPhase::ready:
      return "ready";
  }
  return {};
}

// Wording for people to read. phase_name holds the word for programs to match on, and an event can
// carry both.
std::string_view phase_label(BootPhase phase) {
  switch (phase) {
    case BootPhase::launching:
      return "Launching";
    case BootPhase::preparing_files:
      return "Preparing server files";
    case BootPhase::loading_content:
      return "Loading plugins and mods";
    case BootPhase::starting_server:
      return "Starting the server";
    case BootPhase::loading_world:
      return "Loading the world";
    case BootPhase::generating_world:
      return "Generating terrain";
    case BootPhase::ready:
      return "Ready";
  }
  return {};
}

std::uint8_t phase_percent(BootPhase phase) {
  // The multiplication comes first, as dividing first would give 0 for each phase below
  // PHASE_COUNT; the division rounds down. The result follows the enumerator's number, so the
  // phases must be numbered in boot order, and adding one shifts the percentages of the others.
  return static_cast<std::uint8_t>(static_cast<unsigned>(phase) * 100u / PHASE_COUNT);
}

// Copies field by field, so a field added to ExitReport has to be added here too. Otherwise the
// Exited event and the callers waiting for a stop or kill would get a report without it.
ExitReport clone_exit_report(const ExitReport& report) {
  ExitReport copy;
  copy.outcome = report.outcome;
  copy.code = report.code;
  copy.ran_for = report.ran_for;
  copy.requested = report.requested;
  copy.forced = report.forced;
  copy.was_ready = report.was_ready;
  copy.diagnosis = report.diagnosis;
  copy.tail.reserve(report.tail.size());
  for (const LogLine& line : report.tail) copy.tail.push_back(line);
  return copy;
}

// Like the other factories, it sets only what its kind needs and leaves the remaining fields at
// their defaults.
SupervisorError SupervisorError::directory_missing(std::filesystem::path p) {
  SupervisorError e;
  e.kind = SupervisorErrorKind::DirectoryMissing;
  e.path = std::move(p);
  return e;
}

SupervisorError SupervisorError::java_missing(std::filesystem::path p) {
  SupervisorError e;
  e.kind = SupervisorErrorKind::JavaMissing;
  e.path = std::move(p);
  return e;
}

SupervisorError SupervisorError::jar_missing(std::filesystem::path p) {
  SupervisorError e;
  e.kind = SupervisorErrorKind::JarMissing;
  e.path = std::move(p);
  return e;
}

// Keeps both the error code and a text; reason decides which of the two is shown.
SupervisorError SupervisorError::launch(std::error_code ec, std::string text) {
  SupervisorError e;
  e.kind = SupervisorErrorKind::Launch;
  e.cause = ec;
  e.cause_text = std::move(text);
  return e;
}

// The state is kept so that the message can name it, as in "server is already running".
SupervisorError SupervisorError::already_active(ServerState s) {
  SupervisorError e;
  e.kind = SupervisorErrorKind::AlreadyActive;
  e.state = s;
  return e;
}

SupervisorError SupervisorError::not_running() {
  SupervisorError e;
  e.kind = SupervisorErrorKind::NotRunning;
  return e;
}

SupervisorError SupervisorError::task_ended() {
  SupervisorError e;
  e.kind = SupervisorErrorKind::TaskEnded;
  return e;
}

// write_console_input ends each command with one line feed, so a command with a line break inside
// would reach the server as more than one line.
SupervisorError SupervisorError::invalid_command() {
  SupervisorError e;
  e.kind = SupervisorErrorKind::InvalidCommand;
  return e;
}

// Empty for kinds other than Launch. For Launch the given text comes first, and the error code's
// own message stands in when there is none.
std::string SupervisorError::reason() const {
  if (kind != SupervisorErrorKind::Launch) return {};
  return cause_text.empty() ? cause.message() : cause_text;
}

std::string fmt_supervisor_error(const SupervisorError& error) {
  switch (error.kind) {
    case SupervisorErrorKind::DirectoryMissing:
      // Paths go through path_display to become text, here and in the two cases below.
      return "server directory does not exist: " + varn::platform::path_display(error.path);
    case SupervisorErrorKind::JavaMissing:
      return "java executable not found: " + varn::platform::path_display(error.path);
    case SupervisorErrorKind::JarMissing:
      return "server jar not found: " + varn::platform::path_display(error.path);
    case SupervisorErrorKind::Launch:
      return "could not launch java: " + error.reason();
    case SupervisorErrorKind::AlreadyActive:
      return "server is already " + std::string(state_name(error.state));
    case SupervisorErrorKind::NotRunning:
      return "server is not running";
    case SupervisorErrorKind::TaskEnded:
      return "supervisor task ended unexpectedly";
    case SupervisorErrorKind::InvalidCommand:
      return "console command must be a single line";
  }
  // For a kind without a case above; the wording is that of TaskEnded.
  return "supervisor task ended unexpectedly";
}

}  // namespace varn::supervisor
