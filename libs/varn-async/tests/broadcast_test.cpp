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

TEST(Broadcast, ASubscriberThatLeftFiveThousandUnreadLagsOnceThenReadsAllFourThousandNinetySixStillHeld) {
  auto tx = make_broadcast<int>(4096);
  auto one_by_one = tx.subscribe();
  auto batched = tx.subscribe();
  for (int i = 0; i < 5000; ++i) tx.send(i);
  auto items = drain(one_by_one);
  ASSERT_EQ(items.size(), 1u + 4096u);
  EXPECT_EQ(std::get<Lagged>(items[0]).count, 904u);
  for (std::size_t k = 0; k < 4096; ++k) ASSERT_EQ(std::get<int>(items[k + 1]), static_cast<int>(904 + k));
  EXPECT_FALSE(one_by_one.try_receive().has_value());

  auto batch = batched.try_receive_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->lagged, 904u);
  ASSERT_EQ(batch->events.size(), 4096u);
  for (std::size_t k = 0; k < 4096; ++k) ASSERT_EQ(*batch->events[k], static_cast<int>(904 + k));
  EXPECT_FALSE(batched.try_receive_batch());
}

TEST(Broadcast, SubscribersReadIndependentlyAndOnlyWhatWasSentAfterSubscribing) {
  auto tx = make_broadcast<int>(8);
  tx.send(-1);
  auto a = tx.subscribe();
  tx.send(1);
  auto b = tx.subscribe();
  for (int i = 2; i <= 9; ++i) tx.send(i);
  // a is one behind what the ring holds, b exactly at its edge; a lags, both read all held.
  auto ia = drain(a);
  auto ib = drain(b);
  ASSERT_EQ(ia.size(), 9u);
  EXPECT_EQ(std::get<Lagged>(ia[0]).count, 1u);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(std::get<int>(ia[static_cast<std::size_t>(k) + 1]), k + 2);
  ASSERT_EQ(ib.size(), 8u);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(std::get<int>(ib[static_cast<std::size_t>(k)]), k + 2);
}

TEST(Broadcast, EventsMarkedToKeepReachALaggingSubscriberInOrderRightAfterTheLagReport) {
  // Every hundredth event is kept; a reader that read nothing of a thousand on a ring of
  // eight loses all but the eight held, but not those, and a second reader's progress does
  // not matter.
  auto tx = make_broadcast<int>(8, [](const int& v) { return v % 100 == 0; });
  auto slow = tx.subscribe();
  auto quick = tx.subscribe();
  std::vector<int> quick_saw;
  for (int i = 0; i < 1000; ++i) {
    tx.send(i);
    while (auto item = quick.try_receive()) quick_saw.push_back(std::get<int>(*item));
  }
  EXPECT_EQ(quick_saw.size(), 1000u);
  auto items = drain(slow);
  ASSERT_EQ(items.size(), 1u + 10u + 8u);
  EXPECT_EQ(std::get<Lagged>(items[0]).count, 992u - 10u);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(std::get<int>(items[static_cast<std::size_t>(k) + 1]), k * 100);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(std::get<int>(items[static_cast<std::size_t>(k) + 11]), 992 + k);

  // The same through a batch read.
  auto later = tx.subscribe();
  for (int i = 1000; i < 1020; ++i) tx.send(i);
  auto batch = later.try_receive_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->lagged, 20u - 8u - 1u);
  std::vector<int> got;
  for (const int* e : batch->events) got.push_back(*e);
  EXPECT_EQ(got, (std::vector<int>{1000, 1012, 1013, 1014, 1015, 1016, 1017, 1018, 1019}));
}

TEST(Broadcast, EventsSentTogetherAreReadAsIfSentOneByOneAlsoAcrossALagThatKeepsSomeOfThem) {
  // A thousand at once into a ring of eight: a reader that read nothing gets the kept ones,
  // then the eight held, as if they had been sent one by one.
  auto tx = make_broadcast<int>(8, [](const int& v) { return v % 100 == 0; });
  auto slow = tx.subscribe();
  auto quick = tx.subscribe();
  std::vector<int> first = {-3, -2, -1};
  tx.send_many(first);
  EXPECT_TRUE(first.empty());
  auto early = quick.try_receive_batch();
  ASSERT_TRUE(early);
  ASSERT_EQ(early->events.size(), 3u);
  EXPECT_EQ(*early->events[2], -1);

  std::vector<int> many;
  for (int i = 0; i < 1000; ++i) many.push_back(i);
  tx.send_many(many);
  tx.send(1000);
  auto batch = slow.try_receive_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->lagged, 3u + 993u - 10u);
  std::vector<int> got;
  for (const int* e : batch->events) got.push_back(*e);
  EXPECT_EQ(
      got, (std::vector<int>{0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 993, 994, 995, 996, 997, 998, 999, 1000}));

  // Events read before the ring moved on stay readable for as long as their batch lives.
  auto fresh = tx.subscribe();
  std::vector<int> pair = {2000, 2001};
  tx.send_many(pair);
  auto kept_alive = fresh.try_receive_batch(1);
  ASSERT_TRUE(kept_alive);
  std::vector<int> more(100, 7);
  for (int round = 0; round < 50; ++round) {
    auto copy = more;
    tx.send_many(copy);
  }
  ASSERT_EQ(kept_alive->events.size(), 1u);
  EXPECT_EQ(*kept_alive->events[0], 2000);
}

TEST(Broadcast, AReaderThatStaysSlowerThanThePublisherLagsOncePerOverrunNotOnEveryRead) {
  // The publisher sends two events for every one the reader takes.
  auto tx = make_broadcast<int>(64);
  auto sub = tx.subscribe();
  std::size_t lags = 0, events = 0;
  for (int i = 0; i < 20000; ++i) {
    tx.send(2 * i);
    tx.send(2 * i + 1);
    auto item = sub.try_receive();
    ASSERT_TRUE(item);
    if (std::holds_alternative<Lagged>(*item)) ++lags;
    else ++events;
  }
  // Handed the 64 held at each lag, the reader falls 64 further behind while it reads them:
  // one lag per 65 reads.
  EXPECT_GT(lags, 0u);
  EXPECT_LT(lags * 60, lags + events);
}

TEST(Broadcast, ALagThatComesWhileAReaderStillHasEventsSetAsideIsReportedAfterThem) {
  // One at a time: the ring overtakes a reader that is still reading what its first lag
  // handed it.
  auto tx = make_broadcast<int>(8);
  auto sub = tx.subscribe();
  for (int i = 0; i < 20; ++i) tx.send(i);
  std::vector<BroadcastItem<int>> items;
  for (int k = 0; k < 4; ++k) items.push_back(*sub.try_receive());
  for (int i = 20; i < 40; ++i) tx.send(i);
  for (auto& item : drain(sub)) items.push_back(item);
  std::vector<BroadcastItem<int>> expected = {Lagged{12}, 12, 13, 14, 15, 16, 17, 18, 19, Lagged{12}};
  for (int i = 32; i < 40; ++i) expected.emplace_back(i);
  EXPECT_EQ(items, expected);

  // In batches: the kept events a lag set aside come before a later lag, and the ring is
  // not read past the reader's place once it has been overtaken.
  auto kept = make_broadcast<int>(8, [](const int& v) { return v % 100 == 0; });
  auto reader = kept.subscribe();
  for (int i = 0; i < 1000; ++i) kept.send(i);
  auto first = reader.try_receive_batch(3);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->lagged, 992u - 10u);
  for (int i = 1000; i < 1020; ++i) kept.send(i);
  std::vector<std::pair<std::uint64_t, std::vector<int>>> batches;
  while (auto batch = reader.try_receive_batch()) {
    batches.emplace_back(batch->lagged, std::vector<int>{});
    for (const int* e : batch->events) batches.back().second.push_back(*e);
  }
  EXPECT_EQ(batches, (std::vector<std::pair<std::uint64_t, std::vector<int>>>{
                         {0, {300, 400, 500, 600, 700, 800, 900}},
                         {1012 - 992 - 1, {1000, 1012, 1013, 1014, 1015, 1016, 1017, 1018, 1019}},
                     }));
}

TEST(Broadcast, ABatchReadTakesEverythingWaitingInOrderAndSaysWhenTheStreamEnded) {
  auto tx = make_broadcast<int>(4096);
  auto sub = tx.subscribe();
  EXPECT_FALSE(sub.try_receive_batch());
  for (int i = 0; i < 1000; ++i) tx.send(i);
  auto first = sub.try_receive_batch(600);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->lagged, 0u);
  ASSERT_EQ(first->events.size(), 600u);
  EXPECT_FALSE(first->closed);
  tx.reset();
  auto rest = sub.try_receive_batch();
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->events.size(), 400u);
  for (int k = 0; k < 400; ++k) ASSERT_EQ(*rest->events[static_cast<std::size_t>(k)], 600 + k);
  EXPECT_TRUE(rest->closed);
}

TEST(Broadcast, AWaitingBatchReaderGetsEveryEventFromAnotherThreadInOrderInFewerWakeUpsThanEvents) {
  Runtime rt(2, 1);
  auto tx = make_broadcast<int>(1 << 16);
  auto sub = tx.subscribe();
  std::thread publisher([t = std::move(tx)]() mutable {
    for (int i = 0; i < 50000; ++i) {
      t.send(i);
      if (i % 5000 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  auto [got, batches] = run(rt, [](Subscription<int>& s) -> Task<std::pair<std::vector<int>, int>> {
    std::vector<int> out;
    int wakes = 0;
    for (;;) {
      auto batch = co_await s.receive_batch();
      ++wakes;
      for (const auto& e : batch.events) out.push_back(*e);
      if (batch.closed) co_return std::pair{out, wakes};
    }
  }(sub));
  publisher.join();
  ASSERT_EQ(got.size(), 50000u);
  for (int k = 0; k < 50000; ++k) ASSERT_EQ(got[static_cast<std::size_t>(k)], k);
  EXPECT_LT(batches, 50000);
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
