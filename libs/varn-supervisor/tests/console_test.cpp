/*
 * Feeds console lines to the line handler and checks the events that come out, along with the
 * state, diagnosis, players and history left behind. A recording core collects the published
 * events, and each take empties it, so a check sees only what happened since the previous one. The
 * handler's memory of a run lives in a separate state object that has to be passed along from line
 * to line. The last tests cover state changes on the core itself and events held back on one
 * thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "test_support.hpp"
#include "varn/supervisor/console.hpp"

namespace vs = varn::supervisor;
using vs::testing::RecordingCore;
using Types = std::vector<std::string>;

namespace {

// One simulated run. The same state is used for successive lines, so the order of calls within a
// test matters: a phase, a diagnosis or readiness reached by one line affects what later lines
// produce.
struct LineRun {
  RecordingCore core;
  vs::LineHandlerState state;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  explicit LineRun(std::size_t history = 20000) : core(history) {}

  // Returns the types of the events waiting in the core and drains them. Events left over from
  // earlier calls would show up here too, which is why tests take() after setting a state.
  Types line(const std::string& text) {
    vs::handle_console_line(core, vs::RawLine{text, vs::LogStream::std_out, false}, started, state);
    return core.take_types();
  }
};

// Keeps the events of one type in the order they were published and drops the rest, so a test can
// look at their fields.
template <class E>
std::vector<E> of_kind(const std::vector<vs::SupervisorEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events)
    if (const E* p = std::get_if<E>(&e)) out.push_back(*p);
  return out;
}

}  // namespace

// Boot phases only move forward: a line for an earlier or the current phase adds no boot_progress.
// Spawn-area percentages are the exception, since 42% and then 84% both report within the same
// phase. After the Done line neither kind produces more than the line itself.
TEST(ConsoleLineHandling, MovesThroughBootPhasesAndAnnouncesTheSpawnArea) {
  LineRun run;
  run.core.set_state(vs::ServerState::starting);
  run.core.take();
  EXPECT_EQ(run.line("[bootstrap] Running Java 17"), (Types{"line", "boot_progress"}));
  EXPECT_EQ(run.state.phase, vs::BootPhase::preparing_files);
  EXPECT_EQ(run.line("Preparing level \"world\""), (Types{"line", "boot_progress"}));
  EXPECT_EQ(run.line("Loading properties"), (Types{"line"}));         // an earlier phase
  EXPECT_EQ(run.line("Preparing level \"world\""), (Types{"line"}));  // the same phase

  // The first spawn-area line brings the phase and then the percentage.
  vs::handle_console_line(run.core, vs::RawLine{"Preparing spawn area: 42%", vs::LogStream::std_out, false},
                          run.started, run.state);
  auto progress = of_kind<vs::events::BootProgress>(run.core.take());
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].phase, vs::BootPhase::generating_world);
  EXPECT_EQ(progress[0].label, "Generating terrain");
  // This is the overall progress on entering the phase; the 42 read from the line belongs to
  // world_percent and arrives in the second event.
  EXPECT_EQ(progress[0].percent, 83);
  EXPECT_EQ(progress[0].world_percent, std::nullopt);
  EXPECT_EQ(progress[1].phase, vs::BootPhase::generating_world);
  EXPECT_EQ(progress[1].world_percent, 42);
  EXPECT_EQ(run.line("Preparing spawn area: 84%"), (Types{"line", "boot_progress"}));

  EXPECT_EQ(run.line("Done (12.345s)! For help, type \"help\""),
            (Types{"line", "boot_progress", "state_changed", "ready"}));
  EXPECT_TRUE(run.state.ready);
  EXPECT_EQ(run.state.phase, vs::BootPhase::ready);
  EXPECT_EQ(run.core.current_state(), vs::ServerState::running);
  EXPECT_EQ(run.line("Done (1.0s)! again"), (Types{"line"}));
  EXPECT_EQ(run.line("Preparing spawn area: 50%"), (Types{"line"}));
}

// The state moves to running from starting, as the test above shows, but not from stopping. A
// server that finishes booting while being stopped still reports ready, yet no state_changed
// appears and the state stays stopping.
TEST(ConsoleLineHandling, ReportsReadinessWithTheServersSecondsAndLeavesOtherStatesAlone) {
  LineRun run;
  run.core.set_state(vs::ServerState::stopping);
  run.core.take();
  vs::handle_console_line(run.core, vs::RawLine{"Done (12.345s)!", vs::LogStream::std_out, false}, run.started,
                          run.state);
  const auto events = run.core.take();
  Types types;
  for (const auto& e : events) types.emplace_back(vs::event_type(e));
  EXPECT_EQ(types, (Types{"line", "boot_progress", "ready"}));
  const auto ready = of_kind<vs::events::Ready>(events);
  // The figure is taken from the text of the line, while measured is the handler's own time since
  // started, so only its sign can be checked.
  EXPECT_EQ(ready[0].reported_secs, 12.345);
  EXPECT_GE(ready[0].measured.count(), 0);
  // Index 1 is the boot_progress event, as the type list above established. A missing world
  // percentage is written as null and not left out.
  EXPECT_EQ(varn::json::dump_compact(vs::serialize_event(events[1])),
            R"({"type":"boot_progress","phase":"ready","label":"Ready","percent":100,"world_percent":null})");
  EXPECT_EQ(run.core.current_state(), vs::ServerState::stopping);
}

// The general JVM start messages give a provisional diagnosis that a later, more exact line may
// replace. Once the heap diagnosis is in place, the general message no longer changes it or raises
// an event.
TEST(ConsoleLineHandling, KeepsAFinalDiagnosisButLetsJvmInitFailuresBeReplaced) {
  LineRun run;
  EXPECT_EQ(run.line("Error occurred during initialization of VM"), (Types{"line", "diagnosed"}));
  EXPECT_EQ(run.line("Error: Could not create the Java Virtual Machine."), (Types{"line", "diagnosed"}));
  EXPECT_EQ(run.line("Could not reserve enough space for 2097152KB object heap"), (Types{"line", "diagnosed"}));
  // The line speaks of KB and the diagnosis of MB: 2097152 / 1024 = 2048.
  EXPECT_EQ(run.state.diagnosis, vs::StartupFailure::heap_too_large(2048));
  EXPECT_EQ(run.line("Error occurred during initialization of VM"), (Types{"line"}));
  EXPECT_EQ(run.state.diagnosis, vs::StartupFailure::heap_too_large(2048));

  LineRun eula;
  vs::handle_console_line(
      eula.core,
      vs::RawLine{"You need to agree to the EULA in order to run the server.", vs::LogStream::std_out, false},
      eula.started, eula.state);
  const auto diagnosed = of_kind<vs::events::Diagnosed>(eula.core.take());
  ASSERT_EQ(diagnosed.size(), 1u);
  EXPECT_EQ(diagnosed[0].title, "Minecraft EULA not accepted");
  EXPECT_EQ(diagnosed[0].suggested_fix, "Review and accept the Minecraft EULA, then start again.");
  // The EULA diagnosis is final, so even a different specific failure adds nothing after it.
  EXPECT_EQ(eula.line("**** FAILED TO BIND TO PORT!"), (Types{"line"}));
}

TEST(ConsoleLineHandling, FollowsPlayersBeforeAndAfterReadinessButDiagnosesNothingOnceReady) {
  LineRun run;
  EXPECT_EQ(run.line("[Server thread/INFO]: Zed joined the game"), (Types{"line", "players"}));
  // No state_changed here: this core was never put into starting, so readiness leaves its state
  // alone.
  EXPECT_EQ(run.line("Done (3.5s)!"), (Types{"line", "boot_progress", "ready"}));
  // Before readiness this text would be a startup failure; afterwards it is plain output, and the
  // diagnosis is still empty at the end.
  EXPECT_EQ(run.line("**** FAILED TO BIND TO PORT!"), (Types{"line"}));
  vs::handle_console_line(run.core,
                          vs::RawLine{"[Server thread/INFO]: Alex joined the game", vs::LogStream::std_out, false},
                          run.started, run.state);
  const auto players = of_kind<vs::events::Players>(run.core.take());
  ASSERT_EQ(players.size(), 1u);
  // The list is in name order, not join order, since Zed joined first. Joining twice, or leaving
  // without having joined, changes nothing and so sends no players event.
  EXPECT_EQ(players[0].online, (std::vector<std::string>{"Alex", "Zed"}));
  EXPECT_EQ(run.line("Alex joined the game"), (Types{"line"}));
  EXPECT_EQ(run.line("Nobody left the game"), (Types{"line"}));
  EXPECT_EQ(run.line("Alex left the game"), (Types{"line", "players"}));
  EXPECT_EQ(run.state.diagnosis, std::nullopt);
}

// Sequence numbers belong to the core and not to the handler state, so resetting the state does
// not restart them. The first run uses 0 to 3, the second run's line gets 4, and a history of
// three then holds 2, 3 and 4.
TEST(ConsoleLineHandling, NumbersLinesAcrossRunsAndKeepsTheHistoryLimit) {
  LineRun run(3);
  for (int i = 0; i < 4; ++i) run.line("first run " + std::to_string(i));
  run.state = vs::LineHandlerState{};  // a second run of the same supervisor
  vs::handle_console_line(run.core, vs::RawLine{"second run", vs::LogStream::std_err, true}, run.started, run.state);
  const auto lines = of_kind<vs::events::Line>(run.core.take());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line.seq, 4u);
  EXPECT_TRUE(lines[0].line.truncated);
  EXPECT_EQ(lines[0].line.stream, vs::LogStream::std_err);
  // The stamp is wall clock time in milliseconds; a value in seconds, or one counted from the
  // start of the run, would be far too small.
  EXPECT_GT(lines[0].line.at_ms, 1'600'000'000'000u);

  const auto history = run.core.recent_output(10);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].text, "first run 2");
  EXPECT_EQ(history[2].text, "second run");
  EXPECT_EQ(run.core.recent_output(0).size(), 0u);

  // A limit of zero still keeps the newest line.
  LineRun single(0);
  single.line("a");
  single.line("b");
  ASSERT_EQ(single.core.recent_output(5).size(), 1u);
  EXPECT_EQ(single.core.recent_output(5)[0].text, "b");
}

// Lines are numbered 0 to 20000, one more than fits, so number 0 is dropped and the oldest one
// left is 1.
TEST(ConsoleLineHandling, PushesTheOldestLineOutOfAFullHistory) {
  LineRun run(20000);
  for (int i = 0; i < 20001; ++i) run.line("x");
  const auto history = run.core.recent_output(20000);
  ASSERT_EQ(history.size(), 20000u);
  EXPECT_EQ(history.front().seq, 1u);
  EXPECT_EQ(history.back().seq, 20000u);
}

TEST(SupervisorCoreState, AnnouncesOnlyRealStateChanges) {
  RecordingCore core;
  EXPECT_EQ(core.current_state(), vs::ServerState::never_started);
  core.set_state(vs::ServerState::never_started);
  core.set_state(vs::ServerState::starting);
  core.set_state(vs::ServerState::starting);
  // The core is in starting, which is neither of the two states given, so the conditional change
  // is refused and sends nothing. Of the four calls only the first move to starting leaves an
  // event.
  EXPECT_FALSE(core.set_state_if(vs::ServerState::running, vs::ServerState::stopping));
  EXPECT_EQ(core.take_types(), (Types{"state_changed"}));
  EXPECT_TRUE(core.players_snapshot().empty());
  EXPECT_TRUE(core.recent_metrics(10).empty());
}

TEST(ConsoleLineHandling, EventsHeldForATurnGoOutTogetherInOrderWhileOtherThreadsPublishAtOnce) {
  LineRun run;
  run.core.set_state(vs::ServerState::starting);
  run.core.take();
  {
    vs::HeldEvents held(run.core);
    vs::HeldEvents inner(run.core);  // a second hold on the same thread changes nothing
    // The result is ignored, as the events are held and the core has recorded nothing yet.
    run.line("[12:00:00 INFO]: Starting minecraft server version 1.20.4");
    run.line("[12:00:05 INFO]: Done (4.2s)! For help, type \"help\"");
    // The join makes sure the other thread has published before the check; its event is the only
    // one there, so the hold applies to the holding thread alone.
    std::thread([&] { run.core.publish(vs::events::Players{}); }).join();
    EXPECT_EQ(run.core.take_types(), (Types{"players"}));
  }
  // Both holds have ended with the block, so this take sees the events of both lines at once. The
  // checks compare positions rather than a full list: state_changed must still come before ready.
  const Types types = run.core.take_types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "line");
  const auto state = std::find(types.begin(), types.end(), "state_changed");
  const auto ready = std::find(types.begin(), types.end(), "ready");
  ASSERT_NE(state, types.end());
  ASSERT_NE(ready, types.end());
  EXPECT_LT(state, ready);
  EXPECT_EQ(std::count(types.begin(), types.end(), "line"), 2);
  EXPECT_EQ(run.line("after the hold"), (Types{"line"}));
}
