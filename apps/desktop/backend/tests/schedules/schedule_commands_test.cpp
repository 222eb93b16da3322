// The schedule and backup-policy commands through the dispatcher, in process: arguments,
// answers, what they store and which refusals the error recorder keeps.
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "test_support.hpp"
#include "varn/settings/server_list.hpp"

namespace varn::desktop {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The session with a look at the stored settings entry of a folder.
class ScheduleSession : public testing_support::CommandSession {
 public:
  using CommandSession::CommandSession;

  // Gives nullptr when the folder has no entry. The settings are locked only during the lookup, so
  // fetch the entry again after each command instead of keeping the pointer.
  settings::ServerEntry* entry(const fs::path& folder) {
    return settings::find_server(*state().lock_settings(), folder);
  }
};

// Parses a complete daily task and then overwrites the three fields that the tests vary. Without a
// last run the field is sent as null, like a task that hasn't run yet.
Value task_json(const std::string& id, const std::string& name, Value last_run = nullptr) {
  Value t = json::parse(R"({"id":"","name":"","enabled":true,"trigger":{"type":"daily","hour":4,"minute":0},)"
                        R"("action":{"type":"command","command":"say hi"},"warnMinutes":[5,1],"lastRunMs":null})");
  t["id"] = id;
  t["name"] = name;
  t["lastRunMs"] = std::move(last_run);
  return t;
}

// Builds an argument object with a single key, which is all that most of these commands take.
Value with(const std::string& key, Value value) {
  Value a = Value::object();
  a[key] = std::move(value);
  return a;
}

// Keeps the order of the list and any duplicates, so comparing the result checks both the place
// and the number of tasks.
std::vector<std::string> ids(const Value& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t["id"].get<std::string>());
  return out;
}

TEST(ScheduleCommands, WithoutAnOpenServerEachSaysSoAndRecordsNothing) {
  ScheduleSession s;
  // The task to save has a blank name on purpose: the answer must still be that no server is open,
  // which shows that this check comes before the one on the name.
  const std::pair<std::string, Value> calls[] = {
      {"list_schedules", Value::object()},
      {"save_schedule", with("task", task_json("a", "  "))},
      {"delete_schedule", with("id", "a")},
      {"run_schedule_now", with("id", "a")},
      {"backup_policy", Value::object()},
      {"set_backup_policy", json::parse(R"({"interval":"daily","keepAutomatic":3})")},
  };
  for (const auto& [cmd, args] : calls) {
    Value answer = s.call(cmd, args);
    ASSERT_EQ(answer["ok"], false) << cmd;
    EXPECT_EQ(answer["error"]["title"], "No server is open") << cmd;
  }
  EXPECT_TRUE(s.state().recent_errors().empty());
}

TEST(ScheduleCommands, SavesAppendNewTasksAndReplaceKnownOnesInPlaceKeepingTheirLastRun) {
  testing_support::TempDir dir;
  ScheduleSession s;
  s.open(dir.path());
  Value listed = s.call("list_schedules");
  EXPECT_EQ(listed["value"], Value::array());
  EXPECT_EQ(s.entry(dir.path()), nullptr) << "listing creates no entry";

  s.call("save_schedule", with("task", task_json("a", "First", 111)));
  s.call("save_schedule", with("task", task_json("b", " Second ")));
  // Sends 999 as the last run for an id already stored with 111. The new name is taken over, but
  // the last run in the settings wins, so a client with an old copy of the task can't change it.
  Value replaced = s.call("save_schedule", with("task", task_json("a", "First again", 999)));
  ASSERT_EQ(replaced["ok"], true) << replaced.dump();
  // The replaced task keeps its first place; removing and appending it would give b, a.
  EXPECT_EQ(ids(replaced["value"]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(replaced["value"][0]["name"], "First again");
  EXPECT_EQ(replaced["value"][0]["lastRunMs"], 111) << "the stored last run stays";
  EXPECT_EQ(replaced["value"][1]["name"], " Second ") << "stored as sent";
  EXPECT_TRUE(replaced["value"][1]["lastRunMs"].is_null());
  EXPECT_EQ(s.call("list_schedules")["value"], replaced["value"]);
  // No entry existed before the first save, so the save created it, and with a last-opened time.
  EXPECT_GT(s.entry(dir.path())->last_opened_ms, 0u);
}

TEST(ScheduleCommands, RefusesABlankNameAndADailyTimeOffTheClockAndRecordsBoth) {
  testing_support::TempDir dir;
  ScheduleSession s;
  s.open(dir.path());
  // Blanks and a tab count as no name, although the string isn't empty.
  Value blank = s.call("save_schedule", with("task", task_json("a", " \t ")));
  EXPECT_EQ(blank["error"]["title"], "That task needs a name");
  EXPECT_EQ(blank["error"]["explanation"], "Give it something you will recognise later.");
  EXPECT_EQ(blank["error"]["component"], "schedule");
  EXPECT_EQ(blank["error"]["kind"], "invalid");
  Value late = task_json("b", "Late");
  // Hours run from 0 to 23, so 24 is the first value off the clock.
  late["trigger"] = json::parse(R"({"type":"daily","hour":24,"minute":0})");
  Value refused = s.call("save_schedule", with("task", late));
  EXPECT_EQ(refused["error"]["kind"], "invalid");
  EXPECT_EQ(refused["error"]["operation"], "save schedule");
  EXPECT_EQ(s.entry(dir.path()), nullptr) << "nothing was stored";
  // Counted before the call without a task below, so the two are the blank name and the bad hour.
  EXPECT_EQ(s.state().recent_errors().size(), 2u);
  Value missing = s.call("save_schedule", Value::object());
  EXPECT_TRUE(missing["error"].is_string()) << "an argument refusal is plain text";
}

TEST(ScheduleCommands, DeleteRemovesEveryTaskOfThatIdAndAnUnknownIdIsNoError) {
  testing_support::TempDir dir;
  ScheduleSession s;
  s.open(dir.path());
  Value none = s.call("delete_schedule", with("id", "x"));
  EXPECT_EQ(none["value"], Value::array());
  EXPECT_NE(s.entry(dir.path()), nullptr) << "a delete creates the entry";
  {
    // The lock is held until the closing brace. It has to be released before the next command,
    // which needs the same settings.
    auto settings = s.state().lock_settings();
    auto& entry = settings::touch_server(*settings, dir.path());
    // The tasks are put in directly because save_schedule replaces a task whose id is known, so it
    // couldn't produce two with the id "a".
    for (const char* id : {"a", "b", "a"})
      entry.schedules.push_back(settings::deserialize_scheduled_task(task_json(id, id)));
  }
  Value left = s.call("delete_schedule", with("id", "a"));
  EXPECT_EQ(ids(left["value"]), (std::vector<std::string>{"b"}));
}

TEST(ScheduleCommands, RunNowOfAnUnknownTaskSaysItIsGoneAndAFailedRunIsTheRunnersError) {
  testing_support::TempDir dir;
  ScheduleSession s;
  s.open(dir.path());
  Value gone = s.call("run_schedule_now", with("id", "nope"));
  EXPECT_EQ(gone["error"]["title"], "That task is gone");
  EXPECT_EQ(gone["error"]["kind"], "notFound");
  // An unknown id is recorded by the command itself, and this one entry is the baseline for the
  // count further down.
  EXPECT_EQ(s.state().recent_errors().size(), 1u);
  Value paused = task_json("a", "Say");
  // Paused before it is saved, to show that running by hand doesn't depend on the enabled switch.
  paused["enabled"] = false;
  s.call("save_schedule", with("task", paused));
  // A paused task runs too; with no supervisor its command cannot go anywhere.
  Value failed = s.call("run_schedule_now", with("id", "a"));
  ASSERT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"]["title"], "No server is open");
  EXPECT_EQ(s.state().recent_errors().size(), 1u) << "the command adds no recording of its own";
  // A run that failed leaves no last run behind.
  EXPECT_TRUE(s.call("list_schedules")["value"][0]["lastRunMs"].is_null());
}

TEST(BackupPolicyCommands, ShowTheDefaultsAndStoreTheIntervalAndAClampedKeepCount) {
  testing_support::TempDir dir;
  ScheduleSession s;
  s.open(dir.path());
  Value shown = s.call("backup_policy");
  // Compared as text, so the order of the keys and of the interval options is fixed as well as
  // their values.
  EXPECT_EQ(shown["value"].dump(),
            R"({"interval":"off","keepAutomatic":10,"lastAutomaticMs":null,"options":[)"
            R"({"value":"off","label":"Off"},{"value":"everySixHours","label":"Every 6 hours"},)"
            R"({"value":"everyTwelveHours","label":"Every 12 hours"},{"value":"daily","label":"Daily"}]})");
  // Showing the policy gives the defaults without creating an entry; only setting it does.
  EXPECT_EQ(s.entry(dir.path()), nullptr);
  // Pairs of the count sent and the count stored, which is held between 1 and 100: 0 becomes 1,
  // 250 becomes 100, and both ends stay as they are. The last pair leaves 7 in the settings, and
  // the final check of this test relies on that.
  const std::pair<std::uint64_t, std::uint64_t> keeps[] = {{0, 1}, {1, 1}, {100, 100}, {250, 100}, {7, 7}};
  for (const auto& [sent, stored] : keeps) {
    Value set = s.call("set_backup_policy",
                       json::parse(R"({"interval":"everySixHours","keepAutomatic":)" + std::to_string(sent) + "}"));
    ASSERT_EQ(set["ok"], true) << set.dump();
    EXPECT_EQ(set["value"]["keepAutomatic"], stored) << sent;
    EXPECT_EQ(set["value"]["interval"], "everySixHours");
    EXPECT_EQ(s.entry(dir.path())->backup.keep_automatic, stored);
  }
  // An unknown interval, a negative count, a fraction and a missing count. Each fails as an
  // argument, so the error is plain text, whereas a count merely out of range is adjusted and
  // accepted.
  for (const char* bad : {R"({"interval":"weekly","keepAutomatic":3})", R"({"interval":"daily","keepAutomatic":-1})",
                          R"({"interval":"daily","keepAutomatic":1.5})", R"({"interval":"daily"})"}) {
    Value refused = s.call("set_backup_policy", json::parse(bad));
    EXPECT_TRUE(refused["error"].is_string()) << bad;
  }
  EXPECT_EQ(s.entry(dir.path())->backup.keep_automatic, 7u) << "a refused call changes nothing";
}

}  // namespace
}  // namespace varn::desktop
