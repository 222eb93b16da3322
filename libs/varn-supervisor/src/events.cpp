/*
 * Turns supervisor events and the records they carry into JSON. serialize_event sets the type name
 * and then visits the variant to add the fields of the alternative it holds; append_event_json
 * puts the same content as text at the end of a caller's string, with a direct path for console
 * lines. The append_*_fields helpers fill an object the caller has already made, so the same
 * fields can form an object of their own or lie flat beside an event's type.
 */
#include "varn/supervisor/events.hpp"

#include "varn/platform/utf8.hpp"
#include "varn/supervisor/output.hpp"

#include <type_traits>

namespace varn::supervisor {

namespace {

// An absent value becomes JSON null and its key stays, so a reader finds the same keys whether or
// not the value is known.
template <class T>
Json optional_number(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// append_event_json writes these same five keys by hand for console lines, so a field added or
// renamed here has to change there too.
void append_log_line_fields(Json& object, const LogLine& line) {
  object["seq"] = line.seq;
  object["at_ms"] = line.at_ms;
  object["stream"] = stream_name(line.stream);
  object["text"] = line.text;
  object["truncated"] = line.truncated;
}

void append_metrics_fields(Json& object, const ProcessMetrics& m) {
  object["at_ms"] = m.at_ms;
  serialize_cpu_percent_field(object, m.cpu_percent);
  object["memory_bytes"] = m.memory_bytes;
  object["max_heap_bytes"] = optional_number(m.max_heap_bytes);
  object["uptime_secs"] = m.uptime_secs;
}

void append_exit_report_fields(Json& object, const ExitReport& r) {
  object["outcome"] = outcome_name(r.outcome);
  object["code"] = optional_number(r.code);
  object["ran_for"] = serialize_duration(r.ran_for);
  object["requested"] = r.requested;
  object["forced"] = r.forced;
  object["was_ready"] = r.was_ready;
  serialize_diagnosis_field(object, r.diagnosis);
  serialize_tail_field(object, r.tail);
}

// Looked up by the variant's index, so the names must stand in the order of the alternatives of
// SupervisorEvent.
constexpr std::string_view EVENT_TYPES[] = {"state_changed", "spawned",       "line",          "ready",
                                            "diagnosed",     "boot_progress", "players",       "metrics",
                                            "stop_progress", "escalating",    "launch_failed", "exited"};

// Stops the build when an alternative is added without a name. It compares counts only: two names
// in swapped places would still compile.
static_assert(std::size(EVENT_TYPES) == std::variant_size_v<SupervisorEvent>);

}  // namespace

// The names are literals, so the returned view stays valid after the event is gone.
std::string_view event_type(const SupervisorEvent& event) { return EVENT_TYPES[event.index()]; }

// False for Line, Diagnosed, BootProgress, Players and Metrics. A new alternative counts as not
// lifecycle until it is added to this list.
bool is_lifecycle(const SupervisorEvent& event) {
  return std::holds_alternative<events::StateChanged>(event) || std::holds_alternative<events::Spawned>(event) ||
         std::holds_alternative<events::Ready>(event) || std::holds_alternative<events::StopProgress>(event) ||
         std::holds_alternative<events::Escalating>(event) || std::holds_alternative<events::LaunchFailed>(event) ||
         std::holds_alternative<events::Exited>(event);
}

// Splits the duration into whole seconds and the rest. With nanosecond ticks, 1.5 seconds gives
// secs 1 and nanos 500000000.
Json serialize_duration(Duration d) {
  // Both fields are unsigned, so a negative duration would wrap to a huge number; it is written as
  // zero instead.
  if (d.count() < 0) d = Duration{0};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - secs;
  Json object = Json::object();
  object["secs"] = static_cast<std::uint64_t>(secs.count());
  object["nanos"] = static_cast<std::uint32_t>(nanos.count());
  return object;
}

Json serialize_startup_failure(const StartupFailure& failure) {
  Json object = Json::object();
  object["kind"] = failure_kind_name(failure.kind);
  // The extra keys exist only for the kinds they belong to, so a reader has to look at kind before
  // expecting them. Within such a kind a value that was not found is null.
  if (failure.kind == StartupFailureKind::java_too_old) {
    object["required_java"] = optional_number(failure.required_java);
    object["found_java"] = optional_number(failure.found_java);
  } else if (failure.kind == StartupFailureKind::heap_too_large) {
    object["requested_mb"] = optional_number(failure.requested_mb);
  }
  return object;
}

Json serialize_log_line(const LogLine& line) {
  Json object = Json::object();
  append_log_line_fields(object, line);
  return object;
}

// Keeps the order of the input; no lines give an empty array, not null.
Json serialize_log_lines(const std::vector<LogLine>& lines) {
  Json array = Json::array();
  for (const LogLine& line : lines) array.push_back(serialize_log_line(line));
  return array;
}

Json serialize_metrics(const ProcessMetrics& sample) {
  Json object = Json::object();
  append_metrics_fields(object, sample);
  return object;
}

Json serialize_exit_report(const ExitReport& report) {
  Json object = Json::object();
  append_exit_report_fields(object, report);
  return object;
}

void serialize_state_field(Json& object, std::string_view key, ServerState state) {
  object[std::string(key)] = state_name(state);
}

// The value can be NaN, since machine_cpu_percent passes on a reading that is not a number.
void serialize_cpu_percent_field(Json& object, float cpu_percent) {
  object["cpu_percent"] = varn::json::f32(cpu_percent);
}

void serialize_tail_field(Json& object, const std::vector<LogLine>& tail) {
  object["tail"] = serialize_log_lines(tail);
}

// Without a diagnosis the key is still written, as null.
void serialize_diagnosis_field(Json& object, const std::optional<StartupFailure>& diagnosis) {
  object["diagnosis"] = diagnosis ? serialize_startup_failure(*diagnosis) : Json(nullptr);
}

Json serialize_event(const SupervisorEvent& event) {
  Json object = Json::object();
  object["type"] = event_type(event);
  // The branch is chosen at compile time for each alternative. There is no final else, so an
  // alternative without a branch would still compile and its event would carry nothing but its
  // type.
  std::visit(
      [&object](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::StateChanged>) {
          serialize_state_field(object, "from", e.from);
          serialize_state_field(object, "to", e.to);
        } else if constexpr (std::is_same_v<E, events::Spawned>) {
          object["pid"] = optional_number(e.pid);
        } else if constexpr (std::is_same_v<E, events::Line>) {
          append_log_line_fields(object, e.line);
        } else if constexpr (std::is_same_v<E, events::Ready>) {
          object["reported_secs"] = varn::json::f64(e.reported_secs);
          object["measured"] = serialize_duration(e.measured);
        } else if constexpr (std::is_same_v<E, events::Diagnosed>) {
          // The failure is nested as an object of its own, unlike the line, metrics and exit
          // report fields, which lie flat beside type.
          object["failure"] = serialize_startup_failure(e.failure);
          object["title"] = e.title;
          object["explanation"] = e.explanation;
          object["suggested_fix"] = e.suggested_fix;
        } else if constexpr (std::is_same_v<E, events::BootProgress>) {
          object["phase"] = phase_name(e.phase);
          object["label"] = e.label;
          object["percent"] = e.percent;
          object["world_percent"] = optional_number(e.world_percent);
        } else if constexpr (std::is_same_v<E, events::Players>) {
          object["online"] = e.online;
        } else if constexpr (std::is_same_v<E, events::Metrics>) {
          append_metrics_fields(object, e.metrics);
        } else if constexpr (std::is_same_v<E, events::StopProgress>) {
          object["waited"] = serialize_duration(e.waited);
          object["timeout"] = serialize_duration(e.timeout);
        } else if constexpr (std::is_same_v<E, events::Escalating>) {
          // "type" alone
        } else if constexpr (std::is_same_v<E, events::LaunchFailed>) {
          // A path from the file system need not be UTF-8; the event must still be written.
          object["java"] = platform::lossy_utf8(e.java);
          object["reason"] = platform::lossy_utf8(e.reason);
        } else if constexpr (std::is_same_v<E, events::Exited>) {
          append_exit_report_fields(object, e.report);
        }
      },
      event);
  return object;
}

std::string event_json_text(const SupervisorEvent& event) {
  std::string out;
  append_event_json(out, event);
  return out;
}

// Console lines are written straight into the text without building a Json object first; the other
// events go through serialize_event. A line with seq 7 and text hi comes out as
// {"type":"line","seq":7,"at_ms":1000,"stream":"stdout","text":"hi","truncated":false}. What the
// string already holds is kept.
void append_event_json(std::string& out, const SupervisorEvent& event) {
  const auto* line = std::get_if<events::Line>(&event);
  if (!line) return varn::json::append_compact(out, serialize_event(event));
  const LogLine& l = line->line;
  out.reserve(out.size() + l.text.size() + 128);  // the fields around the text, and a few escapes
  out += R"({"type":"line","seq":)";
  varn::json::append_integer(out, l.seq);
  out += R"(,"at_ms":)";
  varn::json::append_integer(out, l.at_ms);
  out += R"(,"stream":)";
  varn::json::append_string(out, stream_name(l.stream));
  out += R"(,"text":)";
  // Console text can hold quotes and backslashes, so it goes through append_string, while the keys
  // around it are fixed literals that need no escaping.
  varn::json::append_string(out, l.text);
  out += l.truncated ? R"(,"truncated":true})" : R"(,"truncated":false})";
}

}  // namespace varn::supervisor
