// The close guard and close_after_stopping, through the real dispatcher, with a real
// supervisor object whose state the test sets.
#include <gtest/gtest.h>

#include <future>

#include "cmd/window/close_guard.hpp"
#include "core/state.hpp"
#include "dispatch/commands.hpp"
#include "varn/log/log.hpp"
#include "varn/supervisor/supervisor.hpp"
#include "varn/update/minisign.hpp"
#include "window_app.hpp"

namespace varn::desktop {
namespace {

using supervisor::ServerState;

// These tests drive the close veto and the close_after_stopping command against an application
// state whose handle records exit codes and events. Veto tests call the guard directly; command
// tests go through call, which sends a request through the command table and waits for its reply.
// supervisor_in puts a supervisor with a chosen state into the application state without launching
// Java. The last test asks the start-up update question with different configurations and
// settings.
AppState::Options quiet() {
  AppState::Options options;
  options.check_lock_order = true;
  // The hook writes nothing and returns an empty status, so a settings change made by a test goes
  // to no file through it.
  options.save = [](const settings::Settings&) -> platform::IoStatus { return std::nullopt; };
  return options;
}

// Stands in for the window's handle. An exit request is recorded and does not end the process, so
// a test can go on and compare the codes.
class TestHandle final : public AppHandle {
 public:
  TestHandle() : state_(std::nullopt, settings::Settings{}, quiet()) {}
  AppState& state() override { return state_; }
  EventEmitter& emitter() override { return events; }
  void request_exit(int code) override { exits.push_back(code); }

  RecordingEmitter events;
  // A list and not just the last code, so that a second exit request shows up as a mismatch.
  std::vector<int> exits;

 private:
  // Declared after the emitter, so it is destroyed first and the recorder still exists while the
  // state is torn down.
  AppState state_;
};

// Replaces whatever supervisor the state held before. The state and the caller share ownership of
// the new one.
std::shared_ptr<supervisor::Supervisor> supervisor_in(AppState& state, ServerState server_state) {
  supervisor::LaunchSpec spec;
  spec.java = "/usr/bin/java";
  spec.jar = "server.jar";
  spec.folder = "/nonexistent";
  auto sup = supervisor::new_supervisor(spec);
  // The state is set before the supervisor is published, so a reader of AppState does not meet it
  // in its initial state.
  sup->set_state(server_state);
  *state.lock_supervisor() = sup;
  return sup;
}

struct Answer {
  bool ok;
  json::Value value;
};

// Turns the asynchronous command into a blocking one: the reply callback fulfils a promise, and
// the calling thread waits on its future.
Answer call(const std::shared_ptr<TestHandle>& app, json::Value args) {
  // Built at the first call and shared by the later ones.
  static const CommandTable table = build_command_table();
  std::promise<Answer> answered;
  auto future = answered.get_future();
  // A std::promise cannot be copied, so the callback holds it through a shared pointer, which also
  // keeps it alive after this function's locals are gone. The future taken above stays valid
  // because the shared state moves with the promise.
  auto promise = std::make_shared<std::promise<Answer>>(std::move(answered));
  Call request{"close_after_stopping", std::move(args), app, Reply([promise](bool ok, json::Value value) {
                 promise->set_value({ok, std::move(value)});
               })};
  EXPECT_TRUE(dispatch_command(table, std::move(request), async::shared_runtime()));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return future.get();
}

TEST(CloseGuard, LetsACloseThroughWithoutAServerOrWhileItIsNotActive) {
  TestHandle app;
  log::Capture capture;
  EXPECT_FALSE(cmd::veto_close_request(app.state(), app.events));
  for (auto state : {ServerState::never_started, ServerState::stopped, ServerState::crashed, ServerState::unknown}) {
    supervisor_in(app.state(), state);
    EXPECT_FALSE(cmd::veto_close_request(app.state(), app.events)) << supervisor::state_name(state);
  }
  // Checked after the loop, so it covers the call without a supervisor and the four inactive
  // states.
  EXPECT_TRUE(app.events.events().empty());
  EXPECT_TRUE(capture.find("close requested while a server is running; asking first").empty());
}

TEST(CloseGuard, VetoesEachCloseWhileAServerIsActiveAndTellsThePage) {
  for (auto state : {ServerState::starting, ServerState::running, ServerState::stopping}) {
    // A fresh handle and capture for each state, so the counts below start from zero.
    TestHandle app;
    log::Capture capture;
    supervisor_in(app.state(), state);
    EXPECT_TRUE(cmd::veto_close_request(app.state(), app.events));
    // The guard does not remember that it has already asked: a second close is vetoed, announced
    // and logged again.
    EXPECT_TRUE(cmd::veto_close_request(app.state(), app.events));
    auto events = app.events.events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) {
      EXPECT_EQ(event.name, "varn:close-requested");
      EXPECT_TRUE(event.payload.is_null());
    }
    auto lines = capture.find("close requested while a server is running; asking first");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, log::Level::info);
    EXPECT_EQ(lines[0].target, "varn_desktop");
  }
}

TEST(CloseAfterStopping, RefusesArgumentsWithoutStopServerAndKeepsRunning) {
  auto app = std::make_shared<TestHandle>();
  // The first lacks the key, the second has it with a string where a boolean belongs. Both errors
  // must name the key and the command.
  for (auto args : {json::Value::object(), json::Value{{"stopServer", "yes"}}}) {
    auto answer = call(app, args);
    EXPECT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value.is_string()) << answer.value.dump();
    EXPECT_NE(answer.value.get<std::string>().find("stopServer"), std::string::npos);
    EXPECT_NE(answer.value.get<std::string>().find("close_after_stopping"), std::string::npos);
  }
  EXPECT_NE(call(app, json::Value::object())
                .value.get<std::string>()
                .find("command close_after_stopping missing required key stopServer"),
            std::string::npos);
  EXPECT_TRUE(app->exits.empty());
}

TEST(CloseAfterStopping, EndsWithCodeZeroStoppingOnlyAnActiveServerWhenAsked) {
  // An empty state means no supervisor at all; stops tells whether a stop attempt is expected.
  struct Row {
    std::optional<ServerState> state;
    bool stop_server;
    bool stops;
  };
  const Row rows[] = {
      {std::nullopt, true, false},          {ServerState::stopped, true, false}, {ServerState::crashed, true, false},
      {ServerState::running, false, false}, {ServerState::running, true, true},
  };
  for (const auto& row : rows) {
    auto app = std::make_shared<TestHandle>();
    if (row.state) supervisor_in(app->state(), *row.state);
    log::Capture capture;
    auto answer = call(app, json::Value{{"stopServer", row.stop_server}});
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(answer.value.is_null());
    // Read straight after the answer, so the exit has to be requested before the reply is sent.
    EXPECT_EQ(app->exits, std::vector<int>{0});
    EXPECT_EQ(capture.find("stopping the server before closing").size(), row.stops ? 1u : 0u);
    EXPECT_EQ(capture.find("VARN closing").size(), 1u);
    // This supervisor has no process behind it, so its stop fails: one warning, and it closes anyway.
    auto warnings = capture.find("could not stop the server cleanly before closing");
    ASSERT_EQ(warnings.size(), row.stops ? 1u : 0u);
    if (row.stops) {
      EXPECT_EQ(warnings[0].level, log::Level::warn);
      ASSERT_NE(warnings[0].field("error"), nullptr);
      EXPECT_FALSE(warnings[0].field("error")->empty());
    }
  }
}

TEST(CloseGuard, HoldsACloseWhileAnUpdateInstallsWithoutAskingAboutTheServer) {
  TestHandle app;
  log::Capture capture;
  // No supervisor is set here, so the veto below can come from the update alone.
  ASSERT_TRUE(app.state().begin_update());
  EXPECT_TRUE(cmd::veto_close_request(app.state(), app.events));
  EXPECT_TRUE(app.events.events().empty());
  EXPECT_FALSE(capture.find("close requested while an update installs; holding it").empty());
  app.state().end_update();
  EXPECT_FALSE(cmd::veto_close_request(app.state(), app.events));
}

TEST(StartupUpdateCheck, RunsOnlyWithAnHttpsEndpointAKeyAndChecksSwitchedOn) {
  // A public key file (any 32 key bytes read as a key; nothing is verified here).
  const std::string key = varn::update::base64_encode(
      "untrusted comment: test key\n" + varn::update::base64_encode("Ed12345678" + std::string(32, 'k')) + "\n");
  // Leaving out pubkey gives the valid test key, so the configuration without a key is written out
  // in full below.
  auto config = [&key](json::Value endpoints, std::string pubkey = "") {
    if (pubkey.empty()) pubkey = key;
    return json::Value{{"plugins", {{"updater", {{"endpoints", std::move(endpoints)}, {"pubkey", pubkey}}}}}};
  };
  TestHandle app;
  EXPECT_TRUE(wants_startup_update_check(config({"https://u.example/{{target}}"}), app.state()));
  // The default build: an https placeholder and no key.
  EXPECT_FALSE(wants_startup_update_check(
      json::Value{{"plugins", {{"updater", {{"endpoints", {"https://u.example"}}, {"pubkey", ""}}}}}}, app.state()));
  EXPECT_FALSE(wants_startup_update_check(config({"https://u.example"}, "bm90IGEga2V5"), app.state()));
  // The temporary lock is released at the end of the statement, so the next call can take it.
  app.state().lock_settings()->app.check_for_updates = false;
  EXPECT_FALSE(wants_startup_update_check(config({"https://u.example/{{target}}"}), app.state()));
  app.state().lock_settings()->app.check_for_updates = true;

  // Without a secure endpoint the settings lock is not even taken: holding it does not block.
  std::future<bool> answer;
  std::future_status status;
  {
    // The future is declared outside this block on purpose. If the check did block, the wait would
    // time out, the lock would be released here, and the test would fail and not hang.
    auto held = app.state().lock_settings();
    answer = std::async(std::launch::async, [&] {
      // The upper-case scheme does not count as secure. The second check, with an empty list, runs
      // because the first is false.
      return wants_startup_update_check(config({"http://u.example", "HTTPS://u.example"}), app.state()) ||
             wants_startup_update_check(config(json::Value::array()), app.state());
    });
    status = answer.wait_for(std::chrono::seconds(5));
  }
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_FALSE(answer.get());
}

}  // namespace
}  // namespace varn::desktop
