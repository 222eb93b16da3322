// The event bridge over a real supervisor's broadcast: what it records, logs and raises
// before each event goes out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/event_bridge.hpp"
#include "core/state.hpp"
#include "notify/emitter.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/clock.hpp"
#include "varn/settings/server_list.hpp"
#include "varn/supervisor/supervisor.hpp"

using namespace varn::desktop;
namespace sv = varn::supervisor;
namespace ev = varn::supervisor::events;
using varn::json::Value;

namespace {

// Records every event; throws instead for the next one when asked (an unencodable payload).
class FlakyEmitter final : public EventEmitter {
 public:
  bool emit(std::string_view name, const Value& payload) override {
    // Exchanging the flag makes the failure happen once: the test sets it and the next emit,
    // possibly on another thread, clears it. The throw comes before recording, so the failed event
    // leaves no trace in the list.
    if (throw_next.exchange(false)) throw varn::json::WriteError("invalid UTF-8");
    return recorded.emit(name, payload);
  }
  bool emit_droppable(std::string_view name, const Value& payload, std::string_view lag_name) override {
    // Only names sent with the expected lag event are noted, so a wrong lag name would show up as
    // a missing entry. The event then takes the ordinary path, so it is recorded too and can also
    // be made to throw.
    if (lag_name == "supervisor:lagged") {
      std::lock_guard lock(mutex);
      droppable.emplace_back(name);
    }
    return emit(name, payload);
  }
  std::atomic<bool> throw_next{false};
  RecordingEmitter recorded;
  std::mutex mutex;
  std::vector<std::string> droppable;  // names emitted as droppable with the lag event
};

class TestApp final : public AppHandle {
 public:
  TestApp() {
    AppState::Options o;
    // Turns on the state's own lock-order check, so these tests also exercise the order in which
    // the bridge takes its locks.
    o.check_lock_order = true;
    // A save is visible in the event order, so tests see it comes before the event.
    o.save = [this](const varn::settings::Settings& s) -> varn::platform::IoStatus {
      // The folder is fixed, so the payload tells of /srv/one alone: the pid of its recorded run,
      // or null when it has no entry or no run. A null from the exit test therefore means that the
      // record was already cleared when the save happened.
      const auto* e = varn::settings::find_server(s, "/srv/one");
      emitter_.recorded.emit("test:saved", e && e->last_run ? Value(e->last_run->pid) : Value(nullptr));
      return std::nullopt;
    };
    state_ = std::make_unique<AppState>(std::nullopt, varn::settings::Settings{}, std::move(o));
  }
  AppState& state() override { return *state_; }
  EventEmitter& emitter() override { return emitter_; }
  void request_exit(int) override {}
  RecordingEmitter& recorded() { return emitter_.recorded; }
  void throw_on_next_emit() { emitter_.throw_next = true; }
  // Returns a copy made under the lock, because the bridge may still be adding names from a
  // runtime thread.
  std::vector<std::string> droppable_names() {
    std::lock_guard lock(emitter_.mutex);
    return emitter_.droppable;
  }

 private:
  // Declared before the state so that it is destroyed after it: the save callback held by the
  // state writes to this emitter.
  FlakyEmitter emitter_;
  std::unique_ptr<AppState> state_;
};

// The supervisor is created but not launched. The tests publish events on it by hand, so no Java
// process is needed and the paths do not have to exist.
std::shared_ptr<sv::Supervisor> make_supervisor(varn::async::Runtime& rt, const char* folder) {
  sv::LaunchSpec spec;
  spec.java = "/opt/jdk/bin/java";
  spec.jar = "server.jar";
  spec.folder = folder;
  return sv::new_supervisor(spec, rt);
}

// Polls for up to about five seconds (1000 times 5 ms). It returns as soon as at least n events
// exist, so a test that cares about extra events must check the exact size itself.
bool wait_for_events(RecordingEmitter& e, std::size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (e.events().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The running time is fixed at 75 seconds, which the log check expects back as ran_for_s "75".
sv::ExitReport report(sv::ExitOutcome outcome, std::optional<std::int32_t> code,
                      std::optional<sv::StartupFailure> diagnosis = std::nullopt) {
  sv::ExitReport r;
  r.outcome = outcome;
  r.code = code;
  r.ran_for = std::chrono::seconds(75);
  r.diagnosis = diagnosis;
  return r;
}

// Adds an entry for the folder, since the settings start empty, and returns a copy of its id. The
// settings lock is released on return, before the bridge needs it.
std::string id_of_entry(AppState& state, const char* folder) {
  auto s = state.lock_settings();
  return varn::settings::touch_server(*s, folder).id;
}

}  // namespace

TEST(EventBridge, RecordsTheRunOnSpawnAndClearsItOnExitBeforeForwardingEither) {
  varn::async::Runtime rt(2, 2);
  auto app = std::make_shared<TestApp>();
  const std::string id = id_of_entry(app->state(), "/srv/one");
  auto sup = make_supervisor(rt, "/srv/one");
  // Capturing starts before the bridge does, so its first log lines are not missed.
  varn::log::Capture logs;
  cmd::start_event_bridge(app, sup, id);

  // A spawn without a pid gives nothing to record, so it is forwarded with no save before it.
  // Together with the next spawn that makes three events: spawned, saved, spawned.
  sup->publish(ev::Spawned{std::nullopt});
  sup->publish(ev::Spawned{4242u});
  ASSERT_TRUE(wait_for_events(app->recorded(), 3));
  {
    // The lock is held only within this block. Kept any longer, it would block the bridge from
    // clearing the record when the exit arrives.
    auto s = app->state().lock_settings();
    const auto& run = s->servers.at(0).last_run;
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->pid, 4242u);
    EXPECT_EQ(run->java_exe, "/opt/jdk/bin/java");
    EXPECT_GT(run->started_ms, 0u);
  }
  sup->publish(ev::Exited{report(sv::ExitOutcome::clean, 0)});
  ASSERT_TRUE(wait_for_events(app->recorded(), 5));

  auto events = app->recorded().events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(varn::json::dump_compact(events[0].payload), R"({"type":"spawned","pid":null})");
  EXPECT_EQ(events[1].name, "test:saved");
  EXPECT_EQ(events[1].payload, 4242);
  EXPECT_EQ(varn::json::dump_compact(events[2].payload), R"({"type":"spawned","pid":4242})");
  EXPECT_EQ(events[3].name, "test:saved");
  // The save is seen before the exit and already has no run, so a page that reacts to the exit by
  // reading the settings does not find a stale record.
  EXPECT_TRUE(events[3].payload.is_null()) << "the record is gone before the exit is forwarded";
  EXPECT_EQ(events[4].payload["type"], "exited");

  bool started = false, exited = false;
  for (const auto& e : logs.events()) {
    if (e.message == "server started") started = *e.field("pid") == "4242" && *e.field("directory") == "/srv/one";
    if (e.message == "server exited")
      exited = *e.field("outcome") == "Clean" && *e.field("code") == "0" && *e.field("ran_for_s") == "75";
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(exited);
}

TEST(EventBridge, StampsTheRunRecordWithTheMomentOfTheLaunchNotOfItsOwnHandling) {
  varn::async::Runtime rt(2, 2);
  auto app = std::make_shared<TestApp>();
  const std::string id = id_of_entry(app->state(), "/srv/one");
  auto sup = make_supervisor(rt, "/srv/one");
  cmd::start_event_bridge(app, sup, id);
  // Launched a minute before the bridge got to the event.
  const std::uint64_t launched = varn::platform::now_unix_ms() - 60'000;
  // The event carries its launch time, a minute in the past. The exact comparison below fails if
  // the bridge uses its own clock when it handles the event.
  sup->publish(ev::Spawned{4242u, launched});
  ASSERT_TRUE(wait_for_events(app->recorded(), 2));
  auto s = app->state().lock_settings();
  ASSERT_TRUE(s->servers.at(0).last_run.has_value());
  EXPECT_EQ(s->servers.at(0).last_run->started_ms, launched);
}

// The bridge is bound to the id and folder it was started with, not to whichever server is open.
// On exit it clears a run record only if it is still the one it wrote: it recorded pid 100, finds
// pid 200, and leaves it alone.
TEST(EventBridge, ReactsOnItsOwnServerAndLeavesANewerRunRecordInPlace) {
  varn::async::Runtime rt(2, 2);
  auto app = std::make_shared<TestApp>();
  const std::string id = id_of_entry(app->state(), "/srv/one");
  auto sup = make_supervisor(rt, "/srv/one");
  cmd::start_event_bridge(app, sup, id);
  // Another server is open by the time the events arrive.
  *app->state().lock_open_server() = OpenServer{"other", "/srv/two", "Vanilla", std::nullopt};

  sup->publish(ev::Spawned{100u});
  ASSERT_TRUE(wait_for_events(app->recorded(), 2));
  {
    auto s = app->state().lock_settings();
    ASSERT_EQ(s->servers.size(), 1u) << "no entry was made for the open server";
    // A record that is not the one the bridge wrote (another run's).
    s->servers[0].last_run = varn::settings::RunRecord{200u, 5u, "/other/java"};
  }
  sup->publish(ev::Exited{report(sv::ExitOutcome::killed, 1)});
  ASSERT_TRUE(wait_for_events(app->recorded(), 3));
  auto s = app->state().lock_settings();
  ASSERT_TRUE(s->servers[0].last_run.has_value());
  EXPECT_EQ(s->servers[0].last_run->pid, 200u);
}

TEST(EventBridge, RecordingAndClearingARunMoveTheServerUpTheRecentListAndCountTheExit) {
  varn::async::Runtime rt(2, 2);
  auto app = std::make_shared<TestApp>();
  const std::string id = id_of_entry(app->state(), "/srv/one");
  auto sup = make_supervisor(rt, "/srv/one");
  cmd::start_event_bridge(app, sup, id);
  auto opened_at = [&] {
    auto s = app->state().lock_settings();
    return s->servers.at(0).last_opened_ms;
  };
  // Sets the stamp to 1, so a stamp taken from the real clock is certain to be greater. It is
  // reset before the exit as well, because otherwise the stamp from the spawn would satisfy the
  // second check.
  auto age = [&] { app->state().lock_settings()->servers.at(0).last_opened_ms = 1; };

  age();
  sup->publish(ev::Spawned{4242u});
  ASSERT_TRUE(wait_for_events(app->recorded(), 2));
  EXPECT_GT(opened_at(), 1u) << "recording the run stamps the entry";
  EXPECT_EQ(app->state().run_exits_handled(), 0u);

  age();
  sup->publish(ev::Exited{report(sv::ExitOutcome::clean, 0)});
  // Four events are a save and a forward for the spawn, then the same for the exit. The exit count
  // is read right after the last one, so it is expected to be raised by the time the exit goes
  // out.
  ASSERT_TRUE(wait_for_events(app->recorded(), 4));
  EXPECT_GT(opened_at(), 1u) << "clearing the run stamps the entry";
  EXPECT_EQ(app->state().run_exits_handled(), 1u);
}

TEST(EventBridge, RaisesTheCrashNoticeOnlyForUnexpectedEndsAndOnlyWhenWanted) {
  using sv::ExitOutcome;
  struct Case {
    sv::ExitReport report;
    bool wanted;
    const char* body;  // nullptr: no notice
  };
  // The endings that count as unexpected are a crash, a disappearance and a failed start. A failed
  // start with a diagnosis uses the diagnosis as the body in place of the general text, and
  // negative exit codes keep their sign. The last row repeats the first with the setting off,
  // which silences the notice.
  const Case cases[] = {
      {report(ExitOutcome::crashed, 1), true,
       "Server crashed (exit code 1). Open VARN to see the console and what happened."},
      {report(ExitOutcome::crashed, -1073741819), true,
       "Server crashed (exit code -1073741819). Open VARN to see the console and what happened."},
      {report(ExitOutcome::disappeared, std::nullopt), true,
       "Server stopped unexpectedly and Windows did not report why. Open VARN to see the console and what happened."},
      {report(ExitOutcome::startup_failed, 1, sv::StartupFailure::of(sv::StartupFailureKind::port_in_use)), true,
       "Another process is already listening on this server's port. That is usually a copy of this server that "
       "did not shut down."},
      {report(ExitOutcome::clean, 0), true, nullptr},
      {report(ExitOutcome::self_stopped, 0), true, nullptr},
      {report(ExitOutcome::killed, 1), true, nullptr},
      {report(ExitOutcome::crashed, 1), false, nullptr},
  };
  for (const auto& c : cases) {
    varn::async::Runtime rt(1, 1);
    auto app = std::make_shared<TestApp>();
    app->state().lock_settings()->app.notifications.server_crashed = c.wanted;
    auto sup = make_supervisor(rt, "/srv/one");
    varn::log::Capture logs;
    // No settings entry has this id, so the exit clears nothing and causes no save. That leaves
    // one event, or two when there is a notice.
    cmd::start_event_bridge(app, sup, "id");
    sup->publish(ev::Exited{c.report});
    ASSERT_TRUE(wait_for_events(app->recorded(), 1));
    // The wait above is satisfied by the first event, so this pause gives a second one time to
    // arrive. Without it, a wrongly sent extra event could go unseen and a rightful one be missed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto events = app->recorded().events();
    bool notifying = false;
    for (const auto& e : logs.events()) notifying |= e.message == "notifying";
    if (c.body) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].name, "varn:notice");
      EXPECT_EQ(varn::json::dump_compact(events[0].payload),
                std::string(R"({"tone":"danger","title":"Your Minecraft server stopped","body":")") + c.body + "\"}");
      // The notice goes out before the exit event that caused it.
      EXPECT_EQ(events[1].name, "supervisor:event");
      EXPECT_TRUE(notifying);
    } else {
      ASSERT_EQ(events.size(), 1u) << events[0].name;
      EXPECT_EQ(events[0].name, "supervisor:event");
      EXPECT_FALSE(notifying);
    }
  }
}

TEST(EventBridge, ReportsALagThenTheLifecycleEventsItSkippedThenEveryEventStillHeldInOrder) {
  varn::async::Runtime rt(2, 2);
  auto app = std::make_shared<TestApp>();
  auto sup = make_supervisor(rt, "/srv/one");
  // Subscribing first and reading only after everything is published forces the backlog to
  // overflow. In all 5001 events are published: 5000 lines with one state change after the first
  // 500.
  auto subscription = sup->subscribe_events();
  auto line = [](std::uint64_t i) { return ev::Line{sv::LogLine{i, 0, sv::LogStream::std_out, "x", false}}; };
  for (std::uint64_t i = 0; i < 500; ++i) sup->publish(line(i));
  sup->publish(ev::StateChanged{sv::ServerState::running, sv::ServerState::stopping});
  for (std::uint64_t i = 500; i < 5000; ++i) sup->publish(line(i));
  rt.spawn(cmd::forward_supervisor_events(app, std::move(subscription), cmd::BridgeServer{"id", "/srv/one", "java"}));
  ASSERT_TRUE(wait_for_events(app->recorded(), 4098));
  auto events = app->recorded().events();
  ASSERT_EQ(events.size(), 4098u);
  EXPECT_EQ(events[0].name, "supervisor:lagged");
  EXPECT_EQ(events[0].payload, 904);
  EXPECT_EQ(varn::json::dump_compact(events[1].payload),
            R"({"type":"state_changed","from":"running","to":"stopping"})");
  // The held lines start at index 2, after the lag and the state change, so index 2 has seq 904
  // and index 4097 has seq 4999 with no gap.
  for (std::size_t k = 0; k < 4096; ++k) ASSERT_EQ(events[k + 2].payload["seq"], 904 + k);
  // Lines may give way on the way to a page that is behind; the state change may not.
  EXPECT_EQ(app->droppable_names(), (std::vector<std::string>(4096, "supervisor:event")));
}

TEST(EventBridge, AnEventThatCannotBeEmittedIsDroppedAndTheBridgeGoesOn) {
  varn::async::Runtime rt(2, 2);
  auto app = std::make_shared<TestApp>();
  auto sup = make_supervisor(rt, "/srv/one");
  // Set before the bridge starts so that the first event is sure to meet it. The first player list
  // is lost without a retry, and the second arriving proves that the exception did not end the
  // forwarding loop.
  app->throw_on_next_emit();
  cmd::start_event_bridge(app, sup, "id");
  sup->publish(ev::Players{{"Alex"}});
  sup->publish(ev::Players{{"Alex", "Steve"}});
  ASSERT_TRUE(wait_for_events(app->recorded(), 1));
  auto events = app->recorded().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(varn::json::dump_compact(events[0].payload), R"({"type":"players","online":["Alex","Steve"]})");
}
