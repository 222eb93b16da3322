/*
 * Drives the headless harness from end to end: JSON request lines go in, a command table picks the
 * handler, and answers and events come back as JSON lines. Most tests fill a table with small fake
 * handlers, move it into a session, send lines and wait for a given number of output lines. Others
 * call the line reader on a string stream, or build a harness over an output queue whose writer
 * can be held back. Expected lines are mostly compared as exact text, so key order and escaping
 * count as well as values.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "dispatch/commands.hpp"
#include "notify/notice.hpp"
#include "test_support.hpp"

using namespace varn::desktop;
using varn::async::Task;

namespace {

// Produces three numbered events and a notice before resolving, which makes five output lines for
// one request. The answer has to come last for the order check to mean anything.
Task<void> emits_then_answers(Call& call) {
  for (int i = 0; i < 3; ++i) call.app->emitter().emit("test:step", varn::json::Value(i));
  (void)emit_notice(call.app->emitter(), Notice{NoticeTone::success, "Done", "All three."});
  call.reply.resolve(nullptr);
  co_return;
}

// Answers with the number of top-level arguments, so a test can tell that a large or deeply nested
// object arrived without echoing it.
Task<void> counts_its_arguments(Call& call) {
  call.reply.resolve(varn::json::Value(call.args.size()));
  co_return;
}

// The byte E9 followed by a slash is not valid UTF-8, so this error text can't be written into a
// JSON line as it stands.
Task<void> fails_naming_a_raw_path(Call& call) {
  call.reply.reject_text("server jar not found: /srv/caf\xe9/server.jar");
  co_return;
}

// Compact text, as the writers make it.
constexpr const char* kAnswerText = "{\"name\":\"\xc3\xa9 \\\"x\\\"\",\"list\":[1,true,null]}";

Task<void> answers_with_text(Call& call) {
  call.reply.resolve_text(kAnswerText);
  co_return;
}

Task<void> answers_with_the_value(Call& call) {
  call.reply.resolve(varn::json::parse(kAnswerText));
  co_return;
}

// Requests the exit before answering, so once the answer line is seen, the exit code has already
// been recorded.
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

TEST(Headless, AnAnswerGivenAsTextGoesOutAsTheLineItsValueWouldMake) {
  // A number and a string with an escape are both tried as ids, since the id has to come out alike
  // whether the answer is given as text or as a value.
  for (const char* id : {"7", R"("x\u00e9")"}) {
    CommandTable table;
    table.install("about", &answers_with_text);
    table.install("server_state", &answers_with_the_value);
    testing_support::Session s(std::move(table));
    s.send(std::string(R"({"id":)") + id + R"(,"cmd":"about"})");
    s.send(std::string(R"({"id":)") + id + R"(,"cmd":"server_state"})");
    auto lines = s.wait_for_lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ(varn::json::parse(lines[0])["value"], varn::json::parse(kAnswerText));
  }
  // A host that takes no text is given the value.
  varn::json::Value got;
  // This reply has only a callback for values, so resolve_text has to parse the text first. The
  // result is read right after the call, which means the callback must run before resolve_text
  // returns.
  Reply reply([&got](bool, varn::json::Value value) { got = std::move(value); });
  reply.resolve_text(kAnswerText);
  EXPECT_EQ(got, varn::json::parse(kAnswerText));
}

TEST(Headless, AnswersMalformedLinesAndRecordsAnExitRequest) {
  CommandTable table;
  table.install("close_after_stopping", &asks_to_exit);
  testing_support::Session s(std::move(table));
  s.send("   ");  // blank lines are skipped
  s.send(R"({"id":1,"args":{}})");
  s.send(R"([1,2])");
  s.send(R"({"id":"x","cmd":"close_after_stopping","args":{"stopServer":false}})");
  // Four lines went in but three answers are due, because the blank one gets none. The array has
  // no id to give back, so its answer carries null.
  auto lines = s.wait_for_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"id":1,"ok":false,"error":"invalid request: missing field `cmd`"})");
  EXPECT_EQ(lines[1], R"({"id":null,"ok":false,"error":"invalid request: a request is an object"})");
  EXPECT_EQ(lines[2], R"({"id":"x","ok":true,"value":null})");
  EXPECT_EQ(s.harness().exit_code(), 0);
}

TEST(Headless, RefusesARequestNestedTooDeepKeepingItsId) {
  CommandTable table;
  table.install("about", &counts_its_arguments);
  testing_support::Session s(std::move(table));
  // About 52,000 levels used to overflow the stack when the arguments were copied.
  const std::size_t depth = 52000;
  // The brackets are balanced, so depth is the only ground for refusal, and the id ahead of them
  // must still reach the answer.
  s.send(R"({"id":3,"cmd":"about","args":{"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}}");
  // 500 arrays inside the arguments object inside the request make 502 levels, just within the
  // limit of 512. The answer is 1 because x is the single argument.
  s.send(R"({"id":4,"cmd":"about","args":{"x":)" + std::string(500, '[') + std::string(500, ']') + "}}");
  auto lines = s.wait_for_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"id":3,"ok":false,"error":"invalid request: nesting deeper than 512 levels"})");
  EXPECT_EQ(lines[1], R"({"id":4,"ok":true,"value":1})");
}

TEST(Headless, TakesAnObjectWithManyKeys) {
  CommandTable table;
  table.install("about", &counts_its_arguments);
  testing_support::Session s(std::move(table));
  // 200,000 keys stalled the input for a minute and a half when each insert searched the keys.
  std::string request = R"({"id":5,"cmd":"about","args":{)";
  // The first key gets no comma and the rest do, giving "k0":0,"k1":0 and so on. The keys are
  // distinct, so the count in the answer must equal the number sent.
  for (int i = 0; i < 200000; ++i) request += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  request += "}}";
  s.send(request);
  auto lines = s.wait_for_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"id":5,"ok":true,"value":200000})");
}

TEST(Headless, AnswersALineBeyondTheSizeLimitWithoutReadingItAll) {
  const std::size_t limit = 64;
  const std::string long_line = R"({"id":12,"cmd":"about","args":{"x":")" + std::string(1000, 'y') + "\"}}";
  // Five lines for one reader: one over the limit, a good one, one of blanks ending in a carriage
  // return, one that isn't JSON, and a last one without a newline, which must still be read as a
  // line before the end is reported.
  std::istringstream in(long_line + "\n" + R"({"id":13,"cmd":"about"})" + "\n \t\r\n" + "not json {\n" +
                        R"({"id":14,"cmd":"last","args":{"k":[1]}})");
  headless::RequestLine line;
  EXPECT_EQ(headless::read_request_line(in, line, limit), headless::LineRead::too_long);
  // Only a bounded beginning of the oversized line is kept, enough to find the id in it.
  EXPECT_LE(line.start.size(), 256u);
  EXPECT_EQ(line.start.rfind(R"({"id":12,)", 0), 0u);
  // Getting request 13 here shows that the rest of the oversized line is not mistaken for a
  // request of its own.
  EXPECT_EQ(headless::read_request_line(in, line, limit), headless::LineRead::line);
  EXPECT_EQ(line.request.id, 13);
  EXPECT_EQ(line.request.command, "about");
  EXPECT_EQ(headless::read_request_line(in, line, limit), headless::LineRead::blank);
  EXPECT_EQ(headless::read_request_line(in, line, limit), headless::LineRead::line);
  // Text that isn't JSON still counts as a line read; the fault is reported inside the request.
  EXPECT_EQ(line.request.fault, varn::shell::RequestFault::not_json);
  EXPECT_EQ(line.start, "not json {") << "the rest of a line the parse refused is skipped";
  EXPECT_EQ(headless::read_request_line(in, line, limit), headless::LineRead::line);
  EXPECT_EQ(line.request.command, "last");
  EXPECT_EQ(line.request.args, varn::json::parse(R"({"k":[1]})"));
  EXPECT_EQ(headless::read_request_line(in, line, limit), headless::LineRead::end);

  CommandTable table;
  testing_support::Session s(std::move(table));
  // Both beginnings stop in the middle of a string, so they can't be parsed as whole requests. The
  // id is recovered when it comes first; with cmd ahead of it, the answer carries null.
  s.harness().refuse_long_line(R"({"id":12,"cmd":"about","args":{"x":"yyyy)");
  s.harness().refuse_long_line(R"({"cmd":"about","id":12,"args":{"x":"yyyy)");
  auto lines = s.wait_for_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"id":12,"ok":false,"error":"invalid request: request longer than the limit of 16 MiB"})");
  EXPECT_EQ(lines[1], R"({"id":null,"ok":false,"error":"invalid request: request longer than the limit of 16 MiB"})");
}

TEST(Headless, NeverLosesAnAnswersIdOverTextThatIsNotUtf8) {
  CommandTable table;
  table.install("start_server", &fails_naming_a_raw_path);
  testing_support::Session s(std::move(table));
  s.send(R"({"id":9,"cmd":"start_server","args":{}})");
  auto lines = s.wait_for_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  // The stray byte becomes the replacement character U+FFFD, written EF BF BD, and the id and the
  // remaining text are untouched.
  EXPECT_EQ(lines[0], "{\"id\":9,\"ok\":false,\"error\":\"server jar not found: /srv/caf\xEF\xBF\xBD/server.jar\"}");
}

namespace {

// A writer that takes nothing until let go, as a reader that stopped reading.
class StalledWriter {
 public:
  // The returned function keeps a pointer to this object, which must therefore outlive the output
  // using it. Waiting on the condition gives up the mutex, so the test can call the other methods
  // meanwhile. After release the flag stays set, and later batches pass straight through.
  headless::BatchWriter writer() {
    return [this](std::span<const std::string> lines) {
      std::unique_lock lock(mutex_);
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      written_.insert(written_.end(), lines.begin(), lines.end());
    };
  }
  // The holding flag is never cleared, so this returns at once if the writer was entered before
  // the call.
  void wait_until_holding() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are guarded by the mutex and only ever go from false to true.
  bool holding_ = false, released_ = false;
  std::vector<std::string> written_;
};

// Builds a console line event marked droppable, the kind the queue may discard when the reader
// falls behind.
EventText line_event(int seq) {
  return {"supervisor:event", R"({"type":"line","seq":)" + std::to_string(seq) + "}", true};
}

}  // namespace

TEST(Headless, WritesABatchOfEventTextsAsTheLinesEmittingEachPayloadWouldMake) {
  testing_support::Session batch(CommandTable{}), one_by_one(CommandTable{});
  const std::vector<EventText> events = {
      {"supervisor:lagged", "3976", false},
      {"supervisor:event", R"({"type":"state_changed","from":"running","to":"stopping"})", false},
      {"supervisor:event",
       R"({"type":"line","seq":7,"at_ms":1,"stream":"stderr","text":"a \"b\" \u0001 é","truncated":true})", true},
  };
  batch.harness().emit_batch(events, "supervisor:lagged");
  for (const auto& e : events) {
    // Follows the same split as the batch: droppable events name the lag event that would replace
    // them, the others go out plainly.
    if (e.droppable) one_by_one.harness().emit_droppable(e.name, varn::json::parse(e.payload), "supervisor:lagged");
    else one_by_one.harness().emit(e.name, varn::json::parse(e.payload));
  }
  EXPECT_EQ(batch.wait_for_lines(3), one_by_one.wait_for_lines(3));
  // The literal line guards against both routes being wrong in the same way, which comparing them
  // with each other would not reveal.
  EXPECT_EQ(
      batch.wait_for_lines(3).at(2),
      R"({"event":"supervisor:event","payload":{"type":"line","seq":7,"at_ms":1,"stream":"stderr","text":"a \"b\" \u0001 é","truncated":true}})");
}

TEST(Headless, AReaderThatStopsReadingCostsOnlyTheOldestConsoleLinesCountedAsALagInTheirPlace) {
  StalledWriter reader;
  headless::OutputLimits limits;
  limits.droppable_lines = 100;
  auto output = std::make_unique<headless::QueuedOutput>(reader.writer(), limits);
  // Taken before ownership moves into the harness. The queue object itself stays where it is, so
  // the reference holds as long as the harness keeps it.
  headless::QueuedOutput& queue = *output;
  varn::async::Runtime runtime(1, 1);
  auto harness = std::make_shared<headless::Harness>(
      std::make_unique<AppState>(std::nullopt, varn::settings::Settings{}, testing_support::quiet_options()),
      CommandTable{}, runtime, std::move(output));

  // The writer holds the first line; behind it 1,000 lines with a state change after the 500th.
  harness->emit("test:first", nullptr);
  // Without this wait the writer might pick up the first line together with part of the batch, and
  // the number of dropped lines would vary from run to run.
  reader.wait_until_holding();
  std::vector<EventText> events;
  for (int seq = 0; seq < 1000; ++seq) {
    events.push_back(line_event(seq));
    if (seq == 499) events.push_back({"supervisor:event", R"({"type":"state_changed"})", false});
  }
  harness->emit_batch(events, "supervisor:lagged");
  harness->emit("test:last", nullptr);
  // Released only once everything is queued, so the limit is applied to the full backlog. The
  // flush must then finish before the written lines are read.
  reader.release();
  harness->flush_output();

  // Of 1,000 droppable lines the newest 100 stay, so 900 go: 0 to 499 before the state change and
  // 500 to 899 after it. The state change itself can't be dropped and separates the two gaps,
  // hence two lag counts, 500 and 400, rather than one of 900.
  EXPECT_EQ(queue.dropped(), 900u);
  std::vector<std::string> expected = {R"({"event":"test:first","payload":null})",
                                       R"({"event":"supervisor:lagged","payload":500})",
                                       R"({"event":"supervisor:event","payload":{"type":"state_changed"}})",
                                       R"({"event":"supervisor:lagged","payload":400})"};
  for (int seq = 900; seq < 1000; ++seq)
    expected.push_back(R"({"event":"supervisor:event","payload":{"type":"line","seq":)" + std::to_string(seq) + "}}");
  expected.push_back(R"({"event":"test:last","payload":null})");
  EXPECT_EQ(reader.written(), expected);
}
