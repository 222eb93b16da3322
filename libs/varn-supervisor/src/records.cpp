#include "varn/supervisor/records.hpp"

#include "varn/platform/paths.hpp"

#include <array>

namespace varn::supervisor {

namespace {

constexpr std::array<std::string_view, 7> STATE_NAMES = {"never_started", "stopped", "starting", "running",
                                                         "stopping",      "crashed", "unknown"};

constexpr std::array<std::string_view, 6> FAILURE_KIND_NAMES = {
    "eula_not_accepted", "port_in_use", "java_too_old", "heap_too_large", "jar_unreadable", "jvm_init_failed"};

constexpr std::array<std::string_view, 6> OUTCOME_NAMES = {"clean",  "self_stopped",   "crashed",
                                                           "killed", "startup_failed", "disappeared"};

constexpr std::array<std::string_view, 7> PHASE_NAMES = {
    "launching", "preparing_files", "loading_content", "starting_server", "loading_world", "generating_world", "ready"};

constexpr std::array<std::string_view, 7> BOOT_LABELS = {"Launching",
                                                         "Preparing server files",
                                                         "Loading plugins and mods",
                                                         "Starting the server",
                                                         "Loading the world",
                                                         "Generating terrain",
                                                         "Ready"};

template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& table, std::size_t index, std::string_view fallback) {
  return index < N ? table[index] : fallback;
}

}  // namespace

std::string_view state_name(ServerState state) { return pick(STATE_NAMES, static_cast<std::size_t>(state), "unknown"); }

bool is_active(ServerState state) {
  return state == ServerState::starting || state == ServerState::running || state == ServerState::stopping;
}

std::string_view stream_name(LogStream stream) { return stream == LogStream::std_err ? "stderr" : "stdout"; }

std::string_view failure_kind_name(StartupFailureKind kind) {
  return pick(FAILURE_KIND_NAMES, static_cast<std::size_t>(kind), "jvm_init_failed");
}

std::string_view outcome_name(ExitOutcome outcome) {
  return pick(OUTCOME_NAMES, static_cast<std::size_t>(outcome), "disappeared");
}

std::string_view phase_name(BootPhase phase) { return pick(PHASE_NAMES, static_cast<std::size_t>(phase), "launching"); }

std::string_view phase_label(BootPhase phase) {
  return pick(BOOT_LABELS, static_cast<std::size_t>(phase), "Launching");
}

std::uint8_t phase_percent(BootPhase phase) {
  return static_cast<std::uint8_t>(static_cast<unsigned>(phase) * 100u / PHASE_COUNT);
}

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

SupervisorError SupervisorError::launch(std::error_code ec, std::string text) {
  SupervisorError e;
  e.kind = SupervisorErrorKind::Launch;
  e.cause = ec;
  e.cause_text = std::move(text);
  return e;
}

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

SupervisorError SupervisorError::invalid_command() {
  SupervisorError e;
  e.kind = SupervisorErrorKind::InvalidCommand;
  return e;
}

std::string SupervisorError::reason() const {
  if (kind != SupervisorErrorKind::Launch) return {};
  return cause_text.empty() ? cause.message() : cause_text;
}

std::string fmt_supervisor_error(const SupervisorError& error) {
  switch (error.kind) {
    case SupervisorErrorKind::DirectoryMissing:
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
  return "supervisor task ended unexpectedly";
}

}  // namespace varn::supervisor
