// Saves and deletions of one scheduled task sent in bursts through varn-headless, without
// waiting for their answers: the commands run side by side, and what stays is what was sent last.
#include <gtest/gtest.h>

#include <string>

#include "commands/headless_process.hpp"

namespace varn::desktop::testing_support {
namespace {

// The id is the same in every save, so the burst keeps rewriting one task. The name is the one
// part that differs, which lets the test tell which save stayed.
Value nightly(const std::string& name) {
  Value task = json::parse(R"({"id":"nightly","name":"","enabled":true,"trigger":{"type":"daily","hour":4,)"
                           R"("minute":0},"action":{"type":"command","command":"say hi"},"warnMinutes":[5,1],)"
                           R"("lastRunMs":null})");
  task["name"] = name;
  return Value{{"task", task}};
}

TEST(ScheduleSaves, OfOneTaskSentWithoutWaitingLeaveWhatWasSentLast) {
  ScratchDir data("schedule-saves");
  const fs::path server = make_fake_server(data.path(), "srv", "eula=true");
  Headless app(data.path());
  ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);
  constexpr int kSaves = 200;
  std::string last_name;
  for (int round = 0; round < 5; ++round) {
    // Rounds 1 and 3 end with a deletion and rounds 0, 2 and 4 with a save, so an overtaken
    // command shows up both ways: a task that came back, or an older name.
    const bool ends_deleted = round % 2 == 1;
    std::vector<int> sent;
    for (int i = 0; i < kSaves; ++i) {
      last_name = "round " + std::to_string(round) + " save " + std::to_string(i);
      sent.push_back(app.send("save_schedule", nightly(last_name)));
    }
    if (ends_deleted) sent.push_back(app.send("delete_schedule", Value{{"id", "nightly"}}));
    // The answers are read only after the whole burst has gone out; reading each one before the
    // next send would put the commands in a line and test nothing.
    for (int id : sent) ASSERT_EQ(app.answer(id)["ok"], true) << "round " << round;
    const Value listed = app.call("list_schedules")["value"];
    if (ends_deleted) {
      EXPECT_EQ(listed, Value::array()) << "round " << round;
    } else {
      ASSERT_EQ(listed.size(), 1u) << "round " << round;
      EXPECT_EQ(listed[0]["name"], last_name);
    }
  }
  app.finish();
  // Round 4 ends with a save, so one task named "round 4 save 199" has to be stored.
  const Value stored = app.settings()["servers"][0]["schedules"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["name"], last_name);
}

}  // namespace
}  // namespace varn::desktop::testing_support
