#include <gtest/gtest.h>

#include "app/state.hpp"
#include "dispatch/commands.hpp"
#include "notify/notice.hpp"
#include "test_support.hpp"

using namespace varn::desktop;
using varn::async::Task;

namespace {

Task<void> emits_then_answers(Call& call) {
  for (int i = 0; i < 3; ++i) call.app->emitter().emit("test:step", varn::json::Value(i));
  (void)emit_notice(call.app->emitter(), Notice{NoticeTone::success, "Done", "All three."});
  call.reply.resolve(nullptr);
  co_return;
}

Task<void> asks_to_exit(Call& call) {
  call.app->request_exit(0);
  call.reply.resolve(nullptr);
  co_return;
}

}  // namespace

TEST(Headless, WritesEventsInEmissionOrderBeforeTheAnswerThatFollowsThem) {
  CommandTable table;
  table.install("about", &emits_then_answers);
  testing_support::Session s(std::move(table));
  s.send(R"({"id":7,"cmd":"about","args":{}})");
  auto lines = s.wait_for_lines(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"event":"test:step","payload":0})");
  EXPECT_EQ(lines[1], R"({"event":"test:step","payload":1})");
  EXPECT_EQ(lines[2], R"({"event":"test:step","payload":2})");
  EXPECT_EQ(lines[3], R"({"event":"varn:notice","payload":{"tone":"success","title":"Done","body":"All three."}})");
  EXPECT_EQ(lines[4], R"({"id":7,"ok":true,"value":null})");
}

TEST(Headless, AnswersMalformedLinesAndRecordsAnExitRequest) {
  CommandTable table;
  table.install("close_after_stopping", &asks_to_exit);
  testing_support::Session s(std::move(table));
  s.send("   ");  // blank lines are skipped
  s.send(R"({"id":1,"args":{}})");
  s.send(R"([1,2])");
  s.send(R"({"id":"x","cmd":"close_after_stopping","args":{"stopServer":false}})");
  auto lines = s.wait_for_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"id":1,"ok":false,"error":"invalid request: missing field `cmd`"})");
  EXPECT_EQ(lines[1], R"({"id":null,"ok":false,"error":"invalid request: a request is an object"})");
  EXPECT_EQ(lines[2], R"({"id":"x","ok":true,"value":null})");
  EXPECT_EQ(s.harness().exit_code(), 0);
}
