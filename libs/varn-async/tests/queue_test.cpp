/*
 * Checks bounded queues, one-shot replies and the waker, both from plain threads and from tasks on
 * a small runtime. Items go from sender copies to one receiver; a queue ends once its last sender
 * is gone, and sends fail once the receiver is. Tasks take what they use as parameters, because a
 * lambda's captures would die with the temporary lambda while the coroutine is still suspended.
 */
#include "varn/async/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "run_helper.hpp"

using namespace std::chrono_literals;
using namespace varn::async;
using varn::async::testing::run;

TEST(Queue, TrySendDropsWhenFullAndKeepsOrder) {
  auto [tx, rx] = make_queue<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  // With room for two, the 3 is refused rather than queued, so after one take the 4 follows the 2.
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_TRUE(tx.try_send(4));
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), 4);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Queue, SendWaitsWhileFullUntilTheReceiverTakesOne) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::atomic<bool> second_sent{false};
  std::promise<bool> done;
  // The sender is copied into the coroutine frame; the flag and the promise are references and
  // must outlive the task, which the wait on the future below ensures.
  rt.spawn([](Sender<int> s, std::atomic<bool>& flag, std::promise<bool>& p) -> Task<void> {
    bool ok = co_await s.send(2);
    flag = true;
    p.set_value(ok);
  }(tx, second_sent, done));
  // Gives the task time to reach its send, so the flag would be set by now if a full queue did not
  // hold it back.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_sent.load());
  EXPECT_EQ(rx.try_receive(), 1);
  // Waiting for the result first guarantees that the 2 is in the queue before the next take.
  EXPECT_TRUE(done.get_future().get());
  EXPECT_EQ(rx.try_receive(), 2);
}

TEST(Queue, ClosesAfterTheLastSenderGoesAndDeliversWhatWasSentFirst) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_queue<std::string>(8);
  // A second sender keeps the queue open when the first is reset below.
  auto copy = tx;
  ASSERT_TRUE(tx.try_send("a"));
  tx.reset();
  EXPECT_FALSE(rx.is_closed());
  ASSERT_TRUE(copy.try_send("b"));
  // The last sender goes while the receiver may already be waiting, so closing has to wake it and
  // end the loop with an empty result.
  std::thread([c = std::move(copy)]() mutable {
    std::this_thread::sleep_for(20ms);
    c.reset();
  }).detach();
  auto got = run(rt, [](Receiver<std::string>& r) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto v = co_await r.receive()) out.push_back(*v);
    co_return out;
  }(rx));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rx.is_closed());
}

TEST(Queue, SendsFailOnceTheReceiverIsGoneAlsoForAWaitingSender) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::promise<bool> result;
  // The queue is already full, so this send can finish only through a take or a close.
  rt.spawn([](Sender<int> s, std::promise<bool>& p) -> Task<void> { p.set_value(co_await s.send(2)); }(tx, result));
  std::this_thread::sleep_for(20ms);
  // Closing ends the waiting send with false, and later attempts fail at once.
  rx.close();
  EXPECT_FALSE(result.get_future().get());
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(Queue, ManyProducersOnPlainThreadsDeliverEverythingThroughASmallQueue) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_queue<int>(4);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([s = tx, t]() mutable {
      // Each thread sends its own range, for example 500 to 999 for t = 1, so together the values
      // are 0 to 1999 without repeats.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s.send_blocking(t * kEach + i));
    });
  // The producers hold their own copies. Without this reset the original sender would keep the
  // queue open and the summing loop would never end.
  tx.reset();
  auto sum = run(rt, [](Receiver<int>& r) -> Task<long> {
    long total = 0;
    while (auto v = co_await r.receive()) total += *v;
    co_return total;
  }(rx));
  for (auto& p : producers) p.join();
  long n = kThreads * kEach;
  // For n = 2000 this is 2000 * 1999 / 2 = 1999000; a lost or doubled nonzero item would normally
  // change the sum.
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(Queue, ABatchTakeMovesUpToItsLimitInOrderAndFreesABlockedSender) {
  auto [tx, rx] = make_queue<int>(4);
  std::vector<int> out;
  // An empty queue gives 0 at once and does not wait.
  EXPECT_EQ(rx.try_receive_batch(out, 3), 0u);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(i));
  std::promise<bool> sent;
  std::thread blocked([&, t = tx]() mutable { sent.set_value(t.send_blocking(4)); });
  // Takes 0, 1 and 2 and leaves 3. The counts hold even if the other thread has not reached its
  // send yet, since it then simply finds room.
  EXPECT_EQ(rx.try_receive_batch(out, 3), 3u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(sent.get_future().get());  // the take that ended fullness woke it
  blocked.join();
  // The limit of 10 is not reached: 3 and 4 are left, and they are appended to what the vector
  // already holds.
  EXPECT_EQ(rx.try_receive_batch(out, 10), 2u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
  // The thread's copy went with the joined thread, so this drops the last sender of an empty
  // queue.
  tx.reset();
  EXPECT_TRUE(rx.is_closed());
}

TEST(Queue, ASendOfManyWaitsForRoomItemByItemInOrderAndStopsWhenTheReceiverGoes) {
  auto [tx, rx] = make_queue<int>(2);
  std::promise<bool> first, second;
  std::thread sender([&, t = tx]() mutable {
    std::vector<int> values{1, 2, 3, 4, 5};
    first.set_value(t.send_many_blocking(values));
    // A send that got everything through leaves the caller's vector empty.
    EXPECT_TRUE(values.empty());
    std::vector<int> more{6, 7, 8};
    second.set_value(t.send_many_blocking(more));
  });
  std::vector<int> out;
  auto first_done = first.get_future();
  while (out.size() < 5) rx.try_receive_batch(out, 1);  // one at a time: every item waits for room
  EXPECT_TRUE(first_done.get());
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4, 5}));
  while (rx.size() < 2) std::this_thread::yield();  // 6 and 7 are in, 8 waits for room
  rx.close();
  // False although 6 and 7 were accepted: the result covers the whole vector, and 8 never found
  // room.
  EXPECT_FALSE(second.get_future().get());
  sender.join();
}

TEST(Oneshot, DeliversTheAnswerOrReportsASenderThatWentAwayUnanswered) {
  Runtime rt(2, 1);
  {
    auto [reply, answer] = make_oneshot<int>();
    std::thread([r = std::move(reply)]() mutable { EXPECT_TRUE(r.send(42)); }).join();
    EXPECT_EQ(run(rt, answer.receive()), 42);
  }
  {
    auto [reply, answer] = make_oneshot<int>();
    // The reply is destroyed unanswered when the thread ends, which the receiver sees as an empty
    // result instead of waiting forever.
    std::thread([r = std::move(reply)]() mutable { (void)r; }).join();
    EXPECT_EQ(run(rt, answer.receive()), std::nullopt);
  }
  {
    auto [reply, answer] = make_oneshot<int>();
    { auto gone = std::move(answer); }
    // The receiver was moved into the inner scope and died there, so the answer has nowhere to go.
    EXPECT_FALSE(reply.send(1));
  }
}

TEST(Waker, PrioritySelectTakesTheMostUrgentSourceFirstAndTimesOutWhenIdle) {
  Runtime rt(2, 1);
  auto [urgent_tx, urgent_rx] = make_queue<int>(8);
  auto [normal_tx, normal_rx] = make_queue<int>(8);
  ASSERT_TRUE(normal_tx.try_send(1));
  ASSERT_TRUE(normal_tx.try_send(2));
  ASSERT_TRUE(urgent_tx.try_send(100));
  auto order = run(rt, [](Receiver<int>& u, Receiver<int>& n) -> Task<std::vector<int>> {
    auto wake = std::make_shared<Waker>(co_await asio::this_coro::executor);
    // Both sources are watched before the first poll, so an item that arrives between a poll and
    // the wait still leaves a wake-up.
    u.watch(wake);
    n.watch(wake);
    std::vector<int> seen;
    for (;;) {
      if (auto v = u.try_receive()) {
        seen.push_back(*v);
        // Starting over after each item puts the urgent queue first again; falling through would
        // let a normal item go ahead of a newly arrived urgent one.
        continue;
      }
      if (auto v = n.try_receive()) {
        seen.push_back(*v);
        continue;
      }
      // A true result may be spurious and just costs another round of polling.
      if (!co_await wake->wait_for(30ms)) {
        seen.push_back(-1);  // idle: the deadline passed
        co_return seen;
      }
    }
  }(urgent_rx, normal_rx));
  EXPECT_EQ(order, (std::vector<int>{100, 1, 2, -1}));
}

TEST(Waker, WakesAWaitingSelectWhenAnItemArrivesFromAnotherThread) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_queue<int>(8);
  std::thread sender([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(30ms);
    s.try_send(9);
  });
  auto ready = run(
      rt, [](Receiver<int>& r) -> Task<bool> { co_return co_await wait_ready_until(r, Clock::now() + 10s); }(rx));
  sender.join();
  EXPECT_TRUE(ready);
  // Waiting for readiness took nothing, so the 9 is still there, even though its sender is already
  // gone.
  EXPECT_EQ(rx.try_receive(), 9);
}
