/*
 * Pins the exact text of supervisor events, of the records inside them and of supervisor errors.
 * Whole strings are compared, so key order, null handling and number formatting are all part of
 * the contract. Events reach text through event_json_text or append_event_json, while the
 * serialize functions build a JSON value that dump_compact then prints. The last tests cover state
 * names, boot percentages and the copying of exit reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "varn/supervisor/events.hpp"

namespace vs = varn::supervisor;
using namespace std::chrono_literals;

namespace {

// The quotes in the text force escaping, and the time in milliseconds is too large for 32 bits.
vs::LogLine sample_line() { return vs::LogLine{7, 1700000000123, vs::LogStream::std_err, "a \"b\"", true}; }

// A crash report with one tail line. The diagnosis is left unset, so it must appear as null in the
// JSON.
vs::ExitReport sample_report() {
  vs::ExitReport r;
  r.outcome = vs::ExitOutcome::crashed;
  // Exit codes are signed 32-bit values, so 0xC0000005 (3221225477) wraps to 3221225477 -
  // 4294967296 = -1073741819, the number expected in the JSON.
  r.code = static_cast<std::int32_t>(0xC0000005u);
  // Durations are written as whole seconds plus the remaining nanoseconds: 90500 ms becomes 90 and
  // 500000000.
  r.ran_for = 90500ms;
  r.requested = false;
  r.forced = false;
  r.was_ready = true;
  r.tail = {vs::LogLine{1, 2, vs::LogStream::std_out, "x", false}};
  return r;
}

}  // namespace

TEST(SupervisorEventJson, WritesEveryKindWithTypeFirstAndFieldsInOrder) {
  vs::ProcessMetrics m{1000, 0.1f, 2048, std::nullopt, 12};
  struct Case {
    vs::SupervisorEvent event;
    const char* json;
  };
  // Absent optionals keep their key and are written as null. JSON has no infinity, so an infinite
  // reported_secs also becomes null, and a negative duration such as -3s is written as zero.
  // Player names keep the order and case they were given in.
  const Case cases[] = {
      {vs::events::StateChanged{vs::ServerState::never_started, vs::ServerState::starting},
       R"({"type":"state_changed","from":"never_started","to":"starting"})"},
      {vs::events::Spawned{4242}, R"({"type":"spawned","pid":4242})"},
      {vs::events::Spawned{std::nullopt}, R"({"type":"spawned","pid":null})"},
      {vs::events::Line{sample_line()},
       R"({"type":"line","seq":7,"at_ms":1700000000123,"stream":"stderr","text":"a \"b\"","truncated":true})"},
      {vs::events::Ready{12.345, 13s + 5ns},
       R"({"type":"ready","reported_secs":12.345,"measured":{"secs":13,"nanos":5}})"},
      {vs::events::Ready{std::numeric_limits<double>::infinity(), -3s},
       R"({"type":"ready","reported_secs":null,"measured":{"secs":0,"nanos":0}})"},
      {vs::events::Diagnosed{vs::StartupFailure::heap_too_large(2048), "T", "E", "F"},
       R"({"type":"diagnosed","failure":{"kind":"heap_too_large","requested_mb":2048},"title":"T","explanation":"E","suggested_fix":"F"})"},
      {vs::events::BootProgress{vs::BootPhase::generating_world, "Generating terrain", 83, 42},
       R"({"type":"boot_progress","phase":"generating_world","label":"Generating terrain","percent":83,"world_percent":42})"},
      {vs::events::BootProgress{vs::BootPhase::ready, "Ready", 100, std::nullopt},
       R"({"type":"boot_progress","phase":"ready","label":"Ready","percent":100,"world_percent":null})"},
      {vs::events::Players{{"Alex", "Zed", "alex"}}, R"({"type":"players","online":["Alex","Zed","alex"]})"},
      {vs::events::Players{{}}, R"({"type":"players","online":[]})"},
      {vs::events::Metrics{m},
       R"({"type":"metrics","at_ms":1000,"cpu_percent":0.1,"memory_bytes":2048,"max_heap_bytes":null,"uptime_secs":12})"},
      {vs::events::StopProgress{1s, 90s},
       R"({"type":"stop_progress","waited":{"secs":1,"nanos":0},"timeout":{"secs":90,"nanos":0}})"},
      {vs::events::Escalating{}, R"({"type":"escalating"})"},
      {vs::events::LaunchFailed{"/usr/bin/java", "Permission denied"},
       R"({"type":"launch_failed","java":"/usr/bin/java","reason":"Permission denied"})"},
      {vs::events::Exited{sample_report()},
       R"({"type":"exited","outcome":"crashed","code":-1073741819,"ran_for":{"secs":90,"nanos":500000000},"requested":false,"forced":false,"was_ready":true,"diagnosis":null,"tail":[{"seq":1,"at_ms":2,"stream":"stdout","text":"x","truncated":false}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(vs::event_json_text(c.event), c.json);
}

TEST(SupervisorEventJson, WritesAConsoleLineAsTheCompactFormOfItsValueAfterWhatIsThere) {
  // Covers the largest unsigned 64-bit sequence number, which a signed or floating-point route
  // would spoil, an empty text, quotes and backslashes, control bytes, and UTF-8 characters of
  // two, three and four bytes.
  const vs::LogLine lines[] = {
      {0, 0, vs::LogStream::std_out, "", false},
      {18446744073709551615u, 1700000000123, vs::LogStream::std_err, "a \"b\" \\ c/d", true},
      {42, 5, vs::LogStream::std_out, "tab\there\r\n\x01\x1f\x7f", false},
      {43, 6, vs::LogStream::std_out, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
  };
  for (const auto& line : lines) {
    // The text starts non-empty to show that append_event_json adds to the string instead of
    // replacing it.
    std::string out = "[";
    vs::append_event_json(out, vs::events::Line{line});
    // Two routes to the same JSON are held equal here, so a change to how a line event is written
    // must be made in both append_event_json and serialize_event.
    EXPECT_EQ(out, "[" + varn::json::dump_compact(vs::serialize_event(vs::events::Line{line}))) << line.text;
  }
}

TEST(SupervisorEventJson, WritesMetricsFloatsFromTheFloatAndNonFiniteAsNull) {
  struct Case {
    float cpu;
    const char* text;
  };
  // The digits must be the shortest that give back the float: 0.1f widened to double would print
  // as 0.10000000149011612. Whole numbers keep their ".0", and NaN and infinity become null.
  const Case cases[] = {{0.1f, "0.1"},
                        {33.333332f, "33.333332"},
                        {100.0f, "100.0"},
                        {std::nanf(""), "null"},
                        {std::numeric_limits<float>::infinity(), "null"}};
  for (const Case& c : cases) {
    // The heap limit 4294967296 is 2^32, one more than 32 bits can hold.
    vs::ProcessMetrics m{5, c.cpu, 6, 4294967296u, 7};
    EXPECT_EQ(varn::json::dump_compact(vs::serialize_metrics(m)),
              std::string(R"({"at_ms":5,"cpu_percent":)") + c.text +
                  R"(,"memory_bytes":6,"max_heap_bytes":4294967296,"uptime_secs":7})");
  }
}

TEST(SupervisorEventJson, WritesEachFailureKindWithItsOwnKeysOnly) {
  struct Case {
    vs::StartupFailure failure;
    const char* json;
  };
  // Only java_too_old and heap_too_large carry extra keys, and those keys stay, as null, when the
  // numbers are unknown. The other kinds write nothing but their name.
  const Case cases[] = {
      {vs::StartupFailure::of(vs::StartupFailureKind::eula_not_accepted), R"({"kind":"eula_not_accepted"})"},
      {vs::StartupFailure::of(vs::StartupFailureKind::port_in_use), R"({"kind":"port_in_use"})"},
      {vs::StartupFailure::java_too_old(std::nullopt, std::nullopt),
       R"({"kind":"java_too_old","required_java":null,"found_java":null})"},
      {vs::StartupFailure::java_too_old(17, 8), R"({"kind":"java_too_old","required_java":17,"found_java":8})"},
      {vs::StartupFailure::heap_too_large(std::nullopt), R"({"kind":"heap_too_large","requested_mb":null})"},
      {vs::StartupFailure::of(vs::StartupFailureKind::jar_unreadable), R"({"kind":"jar_unreadable"})"},
      {vs::StartupFailure::of(vs::StartupFailureKind::jvm_init_failed), R"({"kind":"jvm_init_failed"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(varn::json::dump_compact(vs::serialize_startup_failure(c.failure)), c.json);
}

TEST(SupervisorEventJson, WritesAnEmptyTailAndADiagnosisInTheExitReport) {
  // Fields not set here show the defaults of a new report: zero run time, all flags false, and an
  // empty tail written as [] rather than null.
  vs::ExitReport r;
  r.outcome = vs::ExitOutcome::startup_failed;
  r.code = std::nullopt;
  r.diagnosis = vs::StartupFailure::of(vs::StartupFailureKind::eula_not_accepted);
  EXPECT_EQ(varn::json::dump_compact(vs::serialize_exit_report(r)),
            R"({"outcome":"startup_failed","code":null,"ran_for":{"secs":0,"nanos":0},"requested":false,)"
            R"("forced":false,"was_ready":false,"diagnosis":{"kind":"eula_not_accepted"},"tail":[]})");
}

TEST(SupervisorEventJson, WritesALaunchFailureWhosePathIsNotUtf8) {
  // The literal is split after \xFF because the following "d" is a hex digit and would be read as
  // part of the escape. The invalid byte becomes U+FFFD, the bytes EF BF BD, so the output stays
  // valid UTF-8.
  EXPECT_EQ(vs::event_json_text(vs::events::LaunchFailed{"/opt/j\xFF"
                                                         "dk/bin/java",
                                                         "No such file or directory"}),
            "{\"type\":\"launch_failed\",\"java\":\"/opt/j\xEF\xBF\xBD"
            "dk/bin/java\",\"reason\":\"No such file or directory\"}");
}

TEST(SupervisorRecords, NamesStatesAndFormatsErrors) {
  EXPECT_EQ(vs::state_name(vs::ServerState::unknown), "unknown");
  EXPECT_EQ(vs::state_name(vs::ServerState::never_started), "never_started");
  EXPECT_TRUE(vs::is_active(vs::ServerState::stopping));
  EXPECT_FALSE(vs::is_active(vs::ServerState::crashed));
  struct Case {
    vs::SupervisorError error;
    const char* text;
  };
  // The launch error ends with the message of its error code, and already_active ends with the
  // state's name. In the last case \xc3 opens a two-byte character but "." cannot continue it, so
  // that one byte is replaced and the "." is kept.
  const Case cases[] = {
      {vs::SupervisorError::directory_missing("/srv/mc"), "server directory does not exist: /srv/mc"},
      {vs::SupervisorError::java_missing("/j/bin/java"), "java executable not found: /j/bin/java"},
      {vs::SupervisorError::jar_missing("/srv/mc/server.jar"), "server jar not found: /srv/mc/server.jar"},
      {vs::SupervisorError::launch(std::make_error_code(std::errc::permission_denied)),
       "could not launch java: Permission denied"},
      {vs::SupervisorError::already_active(vs::ServerState::running), "server is already running"},
      {vs::SupervisorError::not_running(), "server is not running"},
      {vs::SupervisorError::task_ended(), "supervisor task ended unexpectedly"},
      // Path bytes that are not UTF-8 are shown as U+FFFD, never copied raw into the text.
      {vs::SupervisorError::directory_missing("/srv/m\xff"
                                              "c"),
       "server directory does not exist: /srv/m\xEF\xBF\xBD"
       "c"},
      {vs::SupervisorError::java_missing("/j\xfe/java"), "java executable not found: /j\xEF\xBF\xBD/java"},
      {vs::SupervisorError::jar_missing("/srv/\xc3.jar"), "server jar not found: /srv/\xEF\xBF\xBD.jar"},
  };
  for (const Case& c : cases) EXPECT_EQ(vs::fmt_supervisor_error(c.error), c.text);
}

TEST(SupervisorRecords, BootPhasesCarryLabelsAndIntegerPercents) {
  // Each value is i * 100 / 6 with the fraction dropped, so phase 1 gives 16 and phase 5 gives 83.
  // The cast below relies on the phases being numbered 0 to 6 in boot order.
  const std::uint8_t percents[] = {0, 16, 33, 50, 66, 83, 100};
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(vs::phase_percent(static_cast<vs::BootPhase>(i)), percents[i]);
  EXPECT_EQ(vs::phase_label(vs::BootPhase::loading_content), "Loading plugins and mods");
}

TEST(SupervisorRecords, CloneOfAnExitReportIsEqualAndIndependent) {
  vs::ExitReport original = sample_report();
  vs::ExitReport copy = vs::clone_exit_report(original);
  EXPECT_EQ(copy, original);
  // Changing a tail line of the copy must leave the original alone, so the clone may not share its
  // lines with the source.
  copy.tail[0].text = "changed";
  EXPECT_EQ(original.tail[0].text, "x");
}
