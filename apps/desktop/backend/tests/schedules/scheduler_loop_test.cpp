// The scheduler loop on a simulated clock: which passes run and warn, what a run records,
// and a restart of the fake server with its warnings in the game.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "background/loops.hpp"
#include "background/start.hpp"
#include "commands/headless_process.hpp"
#include "core/state.hpp"
#include "harness.hpp"
#include "schedules/simulated_time.hpp"
#include "test_support.hpp"
#include "varn/schedule/schedule.hpp"
#include "varn/settings/server_list.hpp"

namespace varn::desktop {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing_support::SimulatedTime;
using TimePoint = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

// A local wall time in a named zone as an instant.
TimePoint at(const char* zone, int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  // Hours are added to a local date, so they count on the wall clock and not as elapsed time. A
  // zone change can make a local time occur twice or not at all, and make_zoned throws on those
  // unless told how to choose; with choose::earliest the first of two equal times is taken.
  const auto local = date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi) +
                     std::chrono::seconds(s);
  return date::make_zoned(schedule::find_zone(zone), local, date::choose::earliest).get_sys_time();
}

std::int64_t ms_of(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The texts are pasted into the JSON unescaped: the id must hold no quotes or backslashes, and
// trigger and action must be complete JSON objects. The id doubles as the name. The warning
// minutes are set after parsing, so a list such as {1, 5, 5} stays in the task exactly as given.
settings::ScheduledTask task(const std::string& id, const std::string& trigger, const std::string& action,
                             std::vector<std::uint32_t> warn = {}) {
  Value v = json::parse(R"({"id":")" + id + R"(","name":")" + id + R"(","enabled":true,"trigger":)" + trigger +
                        R"(,"action":)" + action + R"(,"warnMinutes":[],"lastRunMs":null})");
  auto t = settings::deserialize_scheduled_task(v);
  t.warn_minutes = std::move(warn);
  return t;
}

// The background loops start_background_tasks starts: the scheduler and the automatic backups.
constexpr std::size_t kLoops = 2;

// The value is the whole parsed line: an answer carries an "id", an event carries "event" and
// "payload".
struct Line {
  TimePoint when;  // the simulated time it was written
  Value value;
};

// The back end in process with the loops on a simulated clock; every line it writes is kept
// with the simulated moment it was written at.
class LoopRig {
 public:
  LoopRig(TimePoint start, settings::Settings settings, const char* zone = "Europe/Berlin")
      : sim_(start),
        harness_(std::make_shared<headless::Harness>(
            std::make_unique<AppState>(std::nullopt, std::move(settings), testing_support::quiet_options()),
            build_command_table(), runtime_,
            [this](const std::string& line) {
              // Lines can arrive from the runtime's threads while the test reads, hence the lock.
              // The clock moves only once both loops are asleep, so a line that a loop writes
              // during a pass carries exactly the time of that pass, and tests can compare it for
              // equality.
              std::lock_guard lock(mutex_);
              lines_.push_back({sim_.now(), json::parse(line)});
              changed_.notify_all();
            })),
        runtime_(2, 4),
        zone_(schedule::find_zone(zone)) {}
  // The loops sleep through a callback that points into sim_ and write through one that uses
  // mutex_ and lines_, so the runtime is stopped here, before any member is destroyed.
  ~LoopRig() { runtime_.shutdown(); }

  AppState& state() { return harness_->state(); }
  // Kept apart from the constructor so that a test can first open a server and save tasks; the
  // scheduler's first pass then already finds them.
  void start_loops() {
    background::BackgroundOptions options;
    options.time = sim_.time(zone_);
    background::start_background_tasks(harness_, runtime_, options);
  }
  SimulatedTime& sim() { return sim_; }

  // Sends one command and blocks until the answer with the same id is there, giving back null if
  // none comes within the limit of wait_for. The id counter is changed without the lock, so calls
  // belong on one thread.
  Value call(const std::string& cmd, Value args = Value::object()) {
    const int id = ++id_;
    Value line = Value::object();
    line["id"] = id;
    line["cmd"] = cmd;
    line["args"] = std::move(args);
    harness_->handle_line(json::dump_compact(line));
    Value found;
    // The search starts at the first line kept, so an answer written before the wait began, even
    // inside handle_line, is found as well.
    wait_for([&] {
      for (const auto& l : lines_)
        if (l.value.contains("id") && l.value["id"] == id) found = l.value;
      return !found.is_null();
    });
    return found;
  }

  // The events of that name, in order.
  std::vector<Line> events(const std::string& name) {
    // The lines are copied out under the lock, so the caller can go through them while the loops
    // add more.
    std::lock_guard lock(mutex_);
    std::vector<Line> out;
    for (const auto& l : lines_)
      if (l.value.contains("event") && l.value["event"] == name) out.push_back(l);
    return out;
  }
  // True once a console line holding `text` arrived (waits up to two minutes of real time).
  bool wait_console(const std::string& text) {
    return wait_for([&] { return count_console(text) > 0; });
  }
  // Takes the lock itself, whereas wait_console calls count_console directly: its condition
  // already runs with mutex_ held, and locking a std::mutex twice on one thread is not allowed.
  std::size_t console_count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return count_console(text);
  }
  // Counts from the creation of the rig, not from this call. After a first start has given one
  // "ready", a restart is awaited with n = 2.
  bool wait_event(const std::string& type, std::size_t n) {
    return wait_for([&] {
      std::size_t seen = 0;
      for (const auto& l : lines_)
        if (l.value.contains("event") && l.value["event"] == "supervisor:event" && l.value["payload"]["type"] == type)
          ++seen;
      return seen >= n;
    });
  }

 private:
  // The caller holds mutex_. It counts lines that contain the text, not occurrences within a line.
  // The type is checked before the text is read, because the other supervisor events need not have
  // a text.
  std::size_t count_console(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.value.contains("event") && l.value["event"] == "supervisor:event" && l.value["payload"]["type"] == "line" &&
          l.value["payload"]["text"].get<std::string>().find(text) != std::string::npos)
        ++n;
    return n;
  }
  // The condition runs with mutex_ held and is tested before the first wait, so something that has
  // already happened returns at once. The limit is real time, independent of the simulated clock;
  // when it runs out, the result is false.
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(2), pred);
  }

  // Members are built in this order and destroyed in reverse. The clock, the lock and the list of
  // lines come before the harness because its output callback uses all of them.
  SimulatedTime sim_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  std::shared_ptr<headless::Harness> harness_;
  async::Runtime runtime_;
  const date::time_zone* zone_;
  int id_ = 0;
};

// Berlin's clocks jump from 02:00 to 03:00 on 29 March 2026, so the span from 23:00 on the 28th to
// 04:01 on the 30th lasts 28 hours and 1 minute, one hour less than the wall clock suggests.
TEST(SchedulerLoop, ADayAcrossTheSpringChangeRunsEachTaskInItsWindowAndRecordsFailedRunsToo) {
  testing_support::TempDir dir;
  settings::Settings s;
  settings::ServerEntry entry;
  entry.id = "srv";
  entry.directory = dir.path();
  entry.name = "Day";
  // The order matters further down, where the stored tasks are read by index: 0 is nightly, 1 is
  // six, 2 is skipped, and 3 is the paused one added below.
  entry.schedules = {
      task("nightly", R"({"type":"daily","hour":4,"minute":0})", R"({"type":"command","command":"say night"})"),
      // Never ran: runs at the first pass that sees it, then every 6 hours after that run.
      task("six", R"({"type":"every","minutes":360})", R"({"type":"command","command":"say six"})"),
      task("skipped", R"({"type":"daily","hour":2,"minute":30})", R"({"type":"command","command":"say gone"})"),
  };
  // With a 15-minute interval and no last run it would be due again and again over this span, so a
  // scheduler that overlooked the flag would add runs to the list.
  auto paused = task("paused", R"({"type":"every","minutes":15})", R"({"type":"restart"})");
  paused.enabled = false;
  entry.schedules.push_back(paused);
  s.servers.push_back(entry);

  const TimePoint start = at("Europe/Berlin", 2026, 3, 28, 23, 0);
  LoopRig rig(start, s);
  // An open server without a running process: every command task fails and is still recorded.
  *rig.state().lock_open_server() = OpenServer{"srv", dir.path(), std::nullopt, std::nullopt};
  rig.start_loops();

  // Stops one second short of the first pass. When run_until returns true both loops are asleep
  // again, so whatever they had to write up to then has been written.
  ASSERT_TRUE(rig.sim().run_until(start + 14s, kLoops));
  EXPECT_TRUE(rig.events("schedule:ran").empty()) << "nothing runs in the first 15 seconds";

  ASSERT_TRUE(rig.sim().run_until(at("Europe/Berlin", 2026, 3, 30, 4, 1), kLoops));
  const auto ran = rig.events("schedule:ran");
  std::vector<std::pair<std::string, std::int64_t>> runs;
  for (const auto& l : ran) runs.push_back({l.value["payload"].get<std::string>(), ms_of(l.when)});
  // Passes fall every 15 s from the start; 04:00 CEST is 4 h after 23:00 CET that night.
  const auto after = [&](std::chrono::seconds d) { return ms_of(start + d); };
  // The start is 22:00 UTC. 04:00 CEST is 02:00 UTC, hence 4 h and then 28 h. "six" first runs at
  // 15 s and counts its 6 hours from each run. 02:30 does not exist on the 29th; on the 30th it is
  // 00:30 UTC, which is 26 h 30 min after the start.
  const std::vector<std::pair<std::string, std::int64_t>> expected = {
      {"six", after(15s)},
      {"nightly", after(4h)},
      {"six", after(6h + 15s)},
      {"six", after(12h + 15s)},
      {"six", after(18h + 15s)},
      {"six", after(24h + 15s)},
      {"skipped", after(26h + 30min)},  // 02:30 came the second
                                        // night only
      {"nightly", after(28h)},
  };
  EXPECT_EQ(runs, expected);

  const auto failed = rig.events("schedule:failed");
  // Each run here fails, since the open server has no process, and each gives one "schedule:ran"
  // and one "schedule:failed".
  ASSERT_EQ(failed.size(), ran.size());
  EXPECT_EQ(failed[0].value["payload"], json::parse(R"(["six","No server is open"])"));
  // The temporary lock lives until the end of this statement, long enough for the list to be
  // copied; the checks below then work on the copy.
  auto stored = settings::find_server(*rig.state().lock_settings(), dir.path())->schedules;
  // Index 7 is the second nightly run, 5 the last run of "six" and 6 the only run of "skipped". A
  // failed run still moves the last run forward, which is why "six" waits 6 hours instead of
  // trying again at each 15-second pass.
  EXPECT_EQ(stored[0].last_run_ms, static_cast<std::uint64_t>(expected[7].second));
  EXPECT_EQ(stored[1].last_run_ms, static_cast<std::uint64_t>(expected[5].second));
  EXPECT_EQ(stored[2].last_run_ms, static_cast<std::uint64_t>(expected[6].second));
  EXPECT_FALSE(stored[3].last_run_ms) << "a paused task never runs";
}

TEST(SchedulerLoop, APassWindowStartsWhereTheLastEndedUnlessTheLoopPausedLongOrTheClockWentBack) {
  using schedule::Instant;
  // Any instant would do, since the cases are all offsets from it.
  const Instant now{std::chrono::milliseconds(1'800'000'000'000)};
  struct Case {
    const char* what;
    // The time at which the previous pass began and the time at which it ended; both are empty
    // before the first pass.
    std::optional<Instant> last_now, last_end;
    Instant start;
  };
  // What decides is the gap since the last pass ended, not since it began. After a five-minute
  // task that gap is 15 s, so the window reaches back to the start of that pass and covers the
  // minutes the task took. After the sleep it is nearly two hours, so only the last 15 s count and
  // missed times are not made up. A previous pass lying in the future is treated like none.
  const Case cases[] = {
      {"first pass", std::nullopt, std::nullopt, now - 15s},
      {"one tick later", now - 15s, now - 15s, now - 15s},
      {"after a five-minute task", now - 5min - 15s, now - 15s, now - 5min - 15s},
      {"woken after a sleep of the machine", now - 2h, now - 2h + 1s, now - 15s},
      {"clock set back", now + 1h, now + 1h, now - 15s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(background::scheduler_window_start(now, c.last_now, c.last_end), c.start) << c.what;
}

// The task would be due every minute for an hour, but no server is opened. That is not a failure
// either: no error is recorded, unlike with an open server whose process is not running.
TEST(SchedulerLoop, WithoutAnOpenServerAPassDoesNothing) {
  settings::Settings s;
  settings::ServerEntry entry;
  entry.id = "srv";
  entry.directory = "/nowhere";
  entry.schedules = {task("six", R"({"type":"every","minutes":1})", R"({"type":"restart"})")};
  s.servers.push_back(entry);
  const TimePoint start = at("UTC", 2026, 6, 1, 0, 0);
  LoopRig rig(start, s, "UTC");
  rig.start_loops();
  ASSERT_TRUE(rig.sim().run_until(start + 1h, kLoops));
  EXPECT_TRUE(rig.events("schedule:ran").empty());
  EXPECT_TRUE(rig.state().recent_errors().empty());
}

TEST(SchedulerLoop, ANightlyRestartWarnsAtFiveAndOneMinutesThenStopsAndStartsTheServer) {
  testing_support::ScratchDir dir("restart");
  const fs::path server = testing_support::make_fake_server(dir.path(), "Nightly", "eula=true");
  const TimePoint start = at("Europe/Berlin", 2026, 10, 25, 3, 54);  // the autumn night: 02:00-03:00 twice
  LoopRig rig(start, settings::Settings{});
  Value path = Value::object();
  path["path"] = server.string();
  ASSERT_EQ(rig.call("open_server", path)["ok"], true);
  Value saved = Value::object();
  // The minutes are given out of order and with 5 twice; the warnings must still come as 5 and
  // then 1, once each.
  saved["task"] = settings::scheduled_task_to_json(
      task("Nightly restart", R"({"type":"daily","hour":4,"minute":0})", R"({"type":"restart"})", {1, 5, 5}));
  ASSERT_EQ(rig.call("save_schedule", saved)["ok"], true);
  ASSERT_EQ(rig.call("start_server")["ok"], true);
  // The fake server starts in real time while the simulated clock stands still at 03:54, so the
  // restart cannot fall due before the server is ready.
  ASSERT_TRUE(rig.wait_event("ready", 1));
  rig.start_loops();

  // Passes fall on multiples of 15 s after 03:54, one of them at 03:55:00; the extra 5 s include
  // it and leave out the next. The loops being asleep does not mean that the server has printed
  // the warning yet, so the console line is awaited separately in real time.
  ASSERT_TRUE(rig.sim().run_until(at("Europe/Berlin", 2026, 10, 25, 3, 55, 5), kLoops));
  ASSERT_TRUE(rig.wait_console("Server restarting in 5 minutes"));
  ASSERT_TRUE(rig.sim().run_until(at("Europe/Berlin", 2026, 10, 25, 3, 59, 5), kLoops));
  ASSERT_TRUE(rig.wait_console("Server restarting in 1 minute"));
  // At 03:59:05 both warnings are out, and warning alone must not count as a run.
  EXPECT_TRUE(rig.events("schedule:ran").empty());
  ASSERT_TRUE(rig.sim().run_until(at("Europe/Berlin", 2026, 10, 25, 4, 0, 5), kLoops));
  const auto ran = rig.events("schedule:ran");
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].value["payload"], "Nightly restart");
  EXPECT_EQ(ran[0].when, at("Europe/Berlin", 2026, 10, 25, 4, 0));
  ASSERT_TRUE(rig.wait_event("ready", 2)) << "stopped and started again";
  EXPECT_EQ(rig.console_count("Server restarting in 5 minutes"), 1u) << "repeated minutes warn once";
  EXPECT_EQ(rig.console_count("Server restarting in 1 minute"), 1u);
  EXPECT_TRUE(rig.events("schedule:failed").empty());
  Value listed = rig.call("list_schedules");
  // The recorded last run is the simulated time of the 04:00:00 pass, although the clock has moved
  // on to 04:00:05 since.
  EXPECT_EQ(listed["value"][0]["lastRunMs"], ms_of(at("Europe/Berlin", 2026, 10, 25, 4, 0)));

  // A paused command task still runs on request, sends exactly its command and keeps no last run.
  auto hello = task("hello", R"({"type":"every","minutes":60})",
                    R"({"type":"command","command":"say hand-run hello"})");
  // Nothing moves the clock from here on, so the loops stay asleep and the console line below can
  // come only from run_schedule_now.
  hello.enabled = false;
  Value second = Value::object();
  second["task"] = settings::scheduled_task_to_json(hello);
  ASSERT_EQ(rig.call("save_schedule", second)["ok"], true);
  Value id = Value::object();
  id["id"] = "hello";
  Value ran_now = rig.call("run_schedule_now", id);
  EXPECT_EQ(ran_now["ok"], true) << ran_now.dump();
  EXPECT_TRUE(ran_now["value"].is_null());
  ASSERT_TRUE(rig.wait_console("[Server] hand-run hello"));
  // Index 1 is "hello", saved after the restart task. Had the run by hand been recorded, it would
  // have shifted the next run of an interval task.
  EXPECT_TRUE(rig.call("list_schedules")["value"][1]["lastRunMs"].is_null());
  Value stopped = rig.call("stop_server");
  EXPECT_EQ(stopped["ok"], true) << stopped.dump();
}

TEST(AutomaticBackups, EachPeriodStampsTheStartAndBacksUpAndRetentionKeepsThePolicysCount) {
  testing_support::ScratchDir dir("automatic");
  const fs::path server = testing_support::make_fake_server(dir.path(), "Auto", "eula=true");
  settings::Settings s;
  settings::ServerEntry entry;
  entry.id = "srv-auto";
  entry.directory = server;
  entry.name = "Auto";
  // A period of six hours and a count of two, watched for just over twelve hours: enough for three
  // backups, so that one has to be removed.
  entry.backup.interval = settings::BackupInterval::every_six_hours;
  entry.backup.keep_automatic = 2;
  s.servers.push_back(entry);
  const TimePoint start = at("UTC", 2026, 6, 1, 0, 0);
  LoopRig rig(start, s, "UTC");
  *rig.state().lock_open_server() = OpenServer{"srv-auto", server, std::nullopt, std::nullopt};
  rig.start_loops();

  ASSERT_TRUE(rig.sim().run_until(start + 59s, kLoops));
  EXPECT_FALSE(settings::find_server(*rig.state().lock_settings(), server)->backup.last_automatic_ms)
      << "the first check comes a minute after the start";
  // The checks that make a backup are at 1 min, 6 h 1 min and 12 h 1 min; the end at 12 h 2 min
  // takes in the third.
  ASSERT_TRUE(rig.sim().run_until(start + 12h + 2min, kLoops));
  const auto policy = settings::find_server(*rig.state().lock_settings(), server)->backup;
  // The stamp is exact because the clock stands still while the backup loop is working: run_until
  // moves it only when both loops are asleep.
  EXPECT_EQ(policy.last_automatic_ms, static_cast<std::uint64_t>(ms_of(start + 12h + 1min)));
  std::size_t archives = 0;
  for (const auto& e : fs::directory_iterator(server / "backups"))
    if (e.path().extension() == ".zip") ++archives;
  EXPECT_EQ(archives, 2u) << "three automatic backups, the oldest pruned";
}

TEST(ScheduledBackups, ABackupTaskWithAnEmptyLabelMakesAScheduledBackupWithThatLabel) {
  testing_support::ScratchDir dir("task-backup");
  const fs::path server = testing_support::make_fake_server(dir.path(), "Labelled", "eula=true");
  // The loops are never started in this test, so the single backup listed at the end comes from
  // the request by hand.
  LoopRig rig(at("UTC", 2026, 6, 1, 0, 0), settings::Settings{}, "UTC");
  Value path = Value::object();
  path["path"] = server.string();
  ASSERT_EQ(rig.call("open_server", path)["ok"], true);
  Value saved = Value::object();
  saved["task"] = settings::scheduled_task_to_json(
      task("backup", R"({"type":"every","minutes":60})", R"({"type":"backup","label":""})"));
  ASSERT_EQ(rig.call("save_schedule", saved)["ok"], true);
  Value id = Value::object();
  id["id"] = "backup";
  Value ran = rig.call("run_schedule_now", id);
  ASSERT_EQ(ran["ok"], true) << ran.dump();
  Value listed = rig.call("list_backups");
  ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["value"][0]["label"], "");
  // The reason follows the kind of task, not who set it off: even when run on request, the backup
  // counts as scheduled.
  EXPECT_EQ(listed["value"][0]["reason"], "scheduled");
}

}  // namespace
}  // namespace varn::desktop
