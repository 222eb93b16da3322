// The supervisor's event stream: twelve kinds, tagged on "type", and their JSON forms.
// The front-end reads these key by key, so the writers keep key order and number forms exact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn/json/text.hpp"

#include "varn/supervisor/records.hpp"

namespace varn::supervisor {

namespace events {
struct StateChanged {
  ServerState from;
  ServerState to;
};
struct Spawned {
  std::optional<std::uint32_t> pid;
  // When the process was launched, in milliseconds since the Unix epoch (0 when unknown):
  // the start time a run record keeps. Not part of the event's JSON form.
  std::uint64_t started_ms = 0;
};
struct Line {
  LogLine line;
};
struct Ready {
  double reported_secs = 0.0;
  Duration measured{0};
};
struct Diagnosed {
  StartupFailure failure;
  std::string title;
  std::string explanation;
  std::string suggested_fix;
};
struct BootProgress {
  BootPhase phase = BootPhase::launching;
  std::string label;
  std::uint8_t percent = 0;
  std::optional<std::uint8_t> world_percent;
};
struct Players {
  std::vector<std::string> online;
};
struct Metrics {
  ProcessMetrics metrics;
};
struct StopProgress {
  Duration waited{0};
  Duration timeout{0};
};
struct Escalating {};
struct LaunchFailed {
  std::string java;
  std::string reason;
};
struct Exited {
  ExitReport report;
};
}  // namespace events

// The alternatives are in the order of their codes: index() is the kind's code.
using SupervisorEvent = std::variant<events::StateChanged, events::Spawned, events::Line, events::Ready,
                                     events::Diagnosed, events::BootProgress, events::Players, events::Metrics,
                                     events::StopProgress, events::Escalating, events::LaunchFailed, events::Exited>;

// The events that tell where a run stands (state changes, spawn, readiness, stop progress,
// escalation, launch failure, exit): they are never dropped on the way to a reader, unlike
// console lines, metrics and the other events a flood may cost.
bool is_lifecycle(const SupervisorEvent& event);

// The "type" tag of an event.
std::string_view event_type(const SupervisorEvent& event);

using Json = varn::json::Value;

// {"secs": whole seconds, "nanos": the rest}; negative durations are written as zero.
Json serialize_duration(Duration d);
Json serialize_startup_failure(const StartupFailure& failure);
Json serialize_log_line(const LogLine& line);
// A JSON array of lines, oldest first (exit-report tail and console backlog).
Json serialize_log_lines(const std::vector<LogLine>& lines);
Json serialize_metrics(const ProcessMetrics& sample);
Json serialize_exit_report(const ExitReport& report);

// Field writers shared by the records and the event writer; each appends one key to `object`.
void serialize_state_field(Json& object, std::string_view key, ServerState state);
void serialize_cpu_percent_field(Json& object, float cpu_percent);
void serialize_tail_field(Json& object, const std::vector<LogLine>& tail);
void serialize_diagnosis_field(Json& object, const std::optional<StartupFailure>& diagnosis);

// The event as one JSON object, "type" first, record fields flattened beside it.
Json serialize_event(const SupervisorEvent& event);
// The same, written compactly (texts must be valid UTF-8, as console lines always are).
std::string event_json_text(const SupervisorEvent& event);
// The same text onto the end of `out`; a console line is written without building its
// Value, as it may come hundreds of thousands of times a second.
void append_event_json(std::string& out, const SupervisorEvent& event);

}  // namespace varn::supervisor
