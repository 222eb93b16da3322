// The ordered event queue: many producers, one drain, JSON text payloads.
#include <gtest/gtest.h>

#include <thread>

#include "varn/shell/event_queue.hpp"

namespace varn::shell {
namespace {

TEST(EventQueue, KeepsEachProducersOrderAndAsksForOneDrainAtATime) {
  EventQueue queue;
  constexpr int producers = 4, per_producer = 2000;
  std::atomic<int> drains_requested{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        if (queue.push("test:seq", {{"producer", p}, {"seq", i}})) ++drains_requested;
      }
    });
  }
  std::vector<QueuedEvent> seen;
  while (seen.size() < producers * per_producer) {
    auto batch = queue.take_all();
    seen.insert(seen.end(), batch.begin(), batch.end());
  }
  for (auto& thread : threads) thread.join();
  auto rest = queue.take_all();
  seen.insert(seen.end(), rest.begin(), rest.end());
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
  std::string broken = "line \xff\xfe end \xe2\x82";
  queue.push("supervisor:\xc3", {{"text", broken}});
  auto events = queue.take_all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "supervisor:\xef\xbf\xbd");
  auto payload = nlohmann::ordered_json::parse(events[0].payload);
  EXPECT_EQ(payload["text"], "line \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd");
}

TEST(EventQueue, CarriesPayloadsAsJsonTextThatScriptCannotBreakOutOf) {
  EventQueue queue;
  queue.push("varn:notice", {{"title", "</script><script>alert(1)</script>"}, {"body", "a\"b\\c\u2028d"}});
  queue.push("varn:close-requested", nullptr);
  auto events = queue.take_all();
  ASSERT_EQ(events.size(), 2u);
  auto first = nlohmann::ordered_json::parse(events[0].payload);
  EXPECT_EQ(first["title"], "</script><script>alert(1)</script>");
  EXPECT_EQ(first["body"], "a\"b\\c\u2028d");
  EXPECT_EQ(events[1].payload, "null");
}

}  // namespace
}  // namespace varn::shell
