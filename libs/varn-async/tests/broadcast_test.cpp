#include "varn/async/broadcast.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "run_helper.hpp"

using namespace std::chrono_literals;
using namespace varn::async;
using varn::async::testing::run;

namespace {

std::vector<BroadcastItem<int>> drain(Subscription<int>& sub) {
  std::vector<BroadcastItem<int>> out;
  while (auto item = sub.try_receive()) {
    out.push_back(*item);
    if (std::holds_alternative<Closed>(*item)) break;
  }
  return out;
}

}  // namespace

TEST(Broadcast, ASubscriberThatLeftFiveThousandUnreadLagsBy904ThenReadsTheNewest4096InOrder) {
  auto tx = make_broadcast<int>(4096);
  auto sub = tx.subscribe();
  for (int i = 0; i < 5000; ++i) tx.send(i);
  auto items = drain(sub);
  ASSERT_EQ(items.size(), 1u + 4096u);
  EXPECT_EQ(std::get<Lagged>(items[0]).count, 904u);
  for (std::size_t k = 0; k < 4096; ++k) ASSERT_EQ(std::get<int>(items[k + 1]), static_cast<int>(904 + k));
  EXPECT_FALSE(sub.try_receive().has_value());
}

TEST(Broadcast, SubscribersReadIndependentlyAndOnlyWhatWasSentAfterSubscribing) {
  auto tx = make_broadcast<int>(4);
  tx.send(-1);
  auto a = tx.subscribe();
  tx.send(1);
  auto b = tx.subscribe();
  for (int i = 2; i <= 6; ++i) tx.send(i);
  // a missed 1 (overwritten); b is exactly within depth.
  auto ia = drain(a);
  auto ib = drain(b);
  ASSERT_EQ(ia.size(), 5u);
  EXPECT_EQ(std::get<Lagged>(ia[0]).count, 2u);
  EXPECT_EQ(std::get<int>(ia[1]), 3);
  ASSERT_EQ(ib.size(), 5u);
  EXPECT_EQ(std::get<Lagged>(ib[0]).count, 1u);
  EXPECT_EQ(std::get<int>(ib[4]), 6);
}

TEST(Broadcast, EndsForSubscribersOnceEverySenderIsGoneWithoutKeepingTheOwnerAlive) {
  struct Owner {
    BroadcastSender<int> events = make_broadcast<int>(16);
  };
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> watch = owner;
  auto sub = owner->events.subscribe();
  auto extra = owner->events;  // a second sender keeps the stream open
  owner->events.send(1);
  owner.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(sub.is_closed());
  extra.send(2);
  extra.reset();
  auto items = drain(sub);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(std::get<int>(items[0]), 1);
  EXPECT_EQ(std::get<int>(items[1]), 2);
  EXPECT_TRUE(std::holds_alternative<Closed>(items[2]));
  EXPECT_TRUE(sub.is_closed());
}

TEST(Broadcast, AWaitingSubscriberWakesForEventsFromAnotherThreadAndForTheEnd) {
  Runtime rt(2, 1);
  auto tx = make_broadcast<int>(64);
  auto sub = tx.subscribe();
  std::thread publisher([t = std::move(tx)]() mutable {
    for (int i = 0; i < 10; ++i) {
      t.send(i);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto got = run(rt, [](Subscription<int>& s) -> Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto item = co_await s.receive();
      if (auto* v = std::get_if<int>(&item)) out.push_back(*v);
      else if (std::holds_alternative<Closed>(item)) co_return out;
    }
  }(sub));
  publisher.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}
