// The ordered event queue: many producers, one drain, JSON text payloads.
#include <gtest/gtest.h>

#include <thread>

#include "varn/shell/event_queue.hpp"

namespace varn::shell {
namespace {

// Four threads push while this one polls take_batch, without waiting for a request. Order is
// promised only within each producer, so the check keeps one expected sequence number per producer
// and accepts any interleaving between them.
TEST(EventQueue, KeepsEachProducersOrderAndAsksForOneDrainAtATime) {
  EventQueue queue;
  constexpr int producers = 4, per_producer = 2000;
  std::atomic<int> drains_requested{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        // push returns true only when the caller has to arrange a drain; the counter is atomic
        // because all four producers raise it.
        if (queue.push("test:seq", {{"producer", p}, {"seq", i}})) ++drains_requested;
      }
    });
  }
  std::vector<QueuedEvent> seen;
  // Ends only once all 8000 events have arrived, so a lost event shows up as a hang here and not
  // as a failed expectation.
  while (seen.size() < producers * per_producer) {
    auto batch = queue.take_batch();
    seen.insert(seen.end(), batch.begin(), batch.end());
    // Acknowledges the batch just copied. This also runs for the last batch, which leaves the
    // queue idle, as the push of "test:after" below depends on.
    if (!batch.empty()) queue.batch_taken();
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(queue.take_batch().empty());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(producers * per_producer));
  std::vector<int> next(producers, 0);
  for (const auto& event : seen) {
    auto payload = nlohmann::ordered_json::parse(event.payload);
    int p = payload["producer"], seq = payload["seq"];
    ASSERT_EQ(seq, next[p]) << "producer " << p;
    ++next[p];
  }
  EXPECT_GE(drains_requested.load(), 1);
  EXPECT_LE(drains_requested.load(), producers * per_producer);
  EXPECT_TRUE(queue.push("test:after", nullptr)) << "an emptied queue asks for a new drain";
  EXPECT_FALSE(queue.push("test:after", nullptr));
}

TEST(EventQueue, ReplacesInvalidUtf8InsteadOfFailing) {
  EventQueue queue;
  // The bytes \xff and \xfe can never occur in UTF-8, so each becomes its own U+FFFD (ef bf bd).
  // The final \xe2\x82 is the start of a three-byte character cut short, and the two bytes
  // together become a single U+FFFD.
  std::string broken = "line \xff\xfe end \xe2\x82";
  queue.push("supervisor:\xc3", {{"text", broken}});
  auto events = queue.take_batch();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "supervisor:\xef\xbf\xbd");
  auto payload = nlohmann::ordered_json::parse(events[0].payload);
  EXPECT_EQ(payload["text"], "line \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd");
}

TEST(EventQueue, CarriesPayloadsAsJsonTextThatScriptCannotBreakOutOf) {
  EventQueue queue;
  queue.push("varn:notice", {{"title", "</script><script>alert(1)</script>"}, {"body", "a\"b\\c\u2028d"}});
  queue.push("varn:close-requested", nullptr);
  auto events = queue.take_batch();
  ASSERT_EQ(events.size(), 2u);
  // Compared after parsing: whatever escapes the payload text uses, the reader must get the
  // original strings back.
  auto first = nlohmann::ordered_json::parse(events[0].payload);
  EXPECT_EQ(first["title"], "</script><script>alert(1)</script>");
  EXPECT_EQ(first["body"], "a\"b\\c\u2028d");
  EXPECT_EQ(events[1].payload, "null");
}

// The payload stays JSON text, so a string keeps its quotes in the result: state "starting".
std::vector<std::string> names_and_payloads(const std::vector<QueuedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name + " " + e.payload);
  return out;
}

TEST(EventQueue, DropsTheOldestDroppableEventsBeyondItsLimitAndCountsThemInTheirPlace) {
  EventQueue queue({.droppable_events = 3, .droppable_bytes = 1 << 20, .batch_events = 100, .batch_bytes = 1 << 20});
  queue.push("state", "starting");
  for (int i = 0; i < 5; ++i) queue.push_droppable("line", i, "lagged");
  queue.push("state", "stopping");
  for (int i = 5; i < 9; ++i) queue.push_droppable("line", i, "lagged");
  EXPECT_EQ(queue.dropped(), 6u);
  EXPECT_EQ(names_and_payloads(queue.take_batch()),
            (std::vector<std::string>{"state \"starting\"", "lagged 5", "state \"stopping\"", "lagged 1", "line 6",
                                      "line 7", "line 8"}));
}

// Runs the same schedule of eleven steps through both ways of pushing and compares names,
// payloads, order and drop counts.
TEST(EventQueue, TakesEventsWrittenAsTextAsItTakesTheSameEventsOneByOne) {
  const EventQueueLimits limits{
      .droppable_events = 3, .droppable_bytes = 1 << 20, .batch_events = 100, .batch_bytes = 1 << 20};
  struct Step {
    std::string name;
    nlohmann::ordered_json payload;
    bool droppable;
  };
  std::vector<Step> steps{{"state", "starting", false}};
  for (int i = 0; i < 5; ++i) steps.push_back({"line", {{"seq", i}, {"text", "é \xff"}}, true});
  steps.push_back({"state", "stopping", false});
  for (int i = 5; i < 9; ++i) steps.push_back({"line", {{"seq", i}}, true});

  EventQueue one_by_one(limits), as_text(limits);
  std::vector<std::string> texts;
  std::vector<PayloadText> batch;
  for (const auto& step : steps) {
    if (step.droppable) {
      one_by_one.push_droppable(step.name, step.payload, "lagged");
    } else {
      one_by_one.push(step.name, step.payload);
    }
    texts.push_back(encode_payload(step.payload));
  }
  for (std::size_t i = 0; i < steps.size(); ++i) batch.push_back({steps[i].name, texts[i], steps[i].droppable});
  const auto expected = names_and_payloads(one_by_one.take_batch());
  ASSERT_EQ(expected.size(), 7u);
  EXPECT_TRUE(as_text.push_texts(batch, "lagged"));
  EXPECT_EQ(names_and_payloads(as_text.take_batch()), expected);
  EXPECT_EQ(as_text.dropped(), one_by_one.dropped());
  EXPECT_FALSE(as_text.push_texts(batch, "lagged")) << "the batch is still with the page: no second drain";

  EventQueue broken(limits);
  const std::string text = "\"a \xff b\"";
  broken.push_texts(std::vector<PayloadText>{{"line", text, false}}, "lagged");
  EXPECT_EQ(broken.take_batch().at(0).payload, "\"a \xef\xbf\xbd b\"") << "invalid UTF-8 is replaced as for push";
}

// Two lines take 84 of the 100 bytes and a third would make 126, so two of the ten stay and eight
// are dropped. The "kept" events are not droppable and all ten survive.
TEST(EventQueue, HoldsDroppableEventsWithinItsByteLimitAndNeverDropsTheOthers) {
  EventQueue queue({.droppable_events = 1000, .droppable_bytes = 100, .batch_events = 1000, .batch_bytes = 1 << 20});
  const std::string text(40, 'x');  // 42 bytes as JSON text
  for (int i = 0; i < 10; ++i) {
    queue.push_droppable("line", text, "lagged");
    queue.push("kept", i);
  }
  auto batch = queue.take_batch();
  std::size_t lines = 0, kept = 0;
  // The "kept" events between the lines split the drops over several markers, so their counts are
  // added up.
  std::uint64_t lagged = 0;
  for (const auto& e : batch) {
    lines += e.name == "line";
    kept += e.name == "kept";
    if (e.name == "lagged") lagged += std::stoull(e.payload);
  }
  EXPECT_EQ(kept, 10u);
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(lagged, 8u);
  EXPECT_EQ(batch.back().name, "kept");
  EXPECT_EQ(batch[batch.size() - 2].name, "line");  // the newest line is among those kept
}

// Walks one full cycle: push asks for a drain, take_batch hands out a batch, and batch_taken
// reports whether another drain is needed. Until batch_taken is called, a push only adds to what
// waits.
TEST(EventQueue, HandsOutOneBatchAtATimeWithinItsLimitsAndAsksForADrainAgainOnlyOnceTaken) {
  EventQueue queue({.droppable_events = 4096, .droppable_bytes = 1 << 20, .batch_events = 3, .batch_bytes = 10});
  EXPECT_TRUE(queue.push("a", 1));
  EXPECT_FALSE(queue.push("a", 2));
  queue.push("a", 3);
  queue.push("a", 4);
  EXPECT_EQ(queue.take_batch().size(), 3u);    // the event limit
  EXPECT_FALSE(queue.push("a", "long text"));  // the batch is still with the page
  EXPECT_TRUE(queue.batch_taken());            // more waits
  auto next = queue.take_batch();
  ASSERT_EQ(next.size(), 1u);  // the byte limit: "4" fits, the long text comes alone next
  EXPECT_EQ(next[0].payload, "4");
  EXPECT_TRUE(queue.batch_taken());
  // With its quotes the long text is 11 bytes, over the batch limit of 10 even alone. It is still
  // handed out, as a batch of one, so an oversized event cannot block the queue.
  EXPECT_EQ(queue.take_batch().size(), 1u);
  EXPECT_FALSE(queue.batch_taken());  // nothing left: idle
  EXPECT_TRUE(queue.push("a", 5));    // so the next push asks for a drain
}

// The smaller behind_batch limits apply only when events were dropped since the previous batch was
// taken; otherwise the ordinary batch limits hold.
TEST(EventQueue, HandsOverAllItHoldsButOnlySmallBatchesWhileDroppableEventsGiveWay) {
  EventQueue queue({.droppable_events = 10,
                    .droppable_bytes = 1 << 20,
                    .batch_events = 100,
                    .batch_bytes = 1 << 20,
                    .behind_batch_events = 3,
                    .behind_batch_bytes = 1 << 20});
  for (int i = 0; i < 8; ++i) queue.push_droppable("line", i, "lagged");
  EXPECT_EQ(queue.take_batch().size(), 8u) << "nothing gave way: all of it at once";
  EXPECT_FALSE(queue.batch_taken());
  // These 22 lines meet an empty queue with room for ten: 8 to 19 are dropped and 20 to 29 remain.
  for (int i = 8; i < 30; ++i) queue.push_droppable("line", i, "lagged");  // 12 give way
  // The marker counts as one of the three events, so only two lines go with it and eight stay
  // behind.
  EXPECT_EQ(names_and_payloads(queue.take_batch()), (std::vector<std::string>{"lagged 12", "line 20", "line 21"}));
  // Makes nine held lines, still under the limit of ten, so nothing is dropped and the next batch
  // is a full one.
  queue.push_droppable("line", 30, "lagged");
  EXPECT_TRUE(queue.batch_taken());
  EXPECT_EQ(queue.take_batch().size(), 9u) << "none gave way while the page took the last batch: the rest at once";
  // Twelve lines arrive while the batch of nine is still out; two are dropped, which brings the
  // small batches back.
  for (int i = 31; i < 43; ++i) queue.push_droppable("line", i, "lagged");
  EXPECT_TRUE(queue.batch_taken());
  EXPECT_EQ(queue.take_batch().size(), 3u) << "behind again";
}

}  // namespace
}  // namespace varn::shell
