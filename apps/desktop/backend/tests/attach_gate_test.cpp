// The attach gate: one holder at a time, waiters sleep until it is given back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/attach_gate.hpp"

using namespace varn::desktop;
using varn::async::Task;

TEST(AttachGate, LetsOneHolderInAtATimeAndWakesTheNextOnRelease) {
  varn::async::Runtime rt(2, 2);
  AttachGate gate;
  AttachGate::Hold first = gate.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(gate.try_acquire()) << "taken already";

  std::atomic<int> inside{0}, most{0}, done{0};
  std::promise<void> all_done;
  auto holder = [&]() -> Task<void> {
    auto acquire = gate.acquire();
    AttachGate::Hold hold = co_await std::move(acquire);
    const int now = ++inside;
    if (now > most) most = now;
    co_await varn::async::sleep_for(std::chrono::milliseconds(5));
    --inside;
    hold.release();  // before the last one says it is done, so the gate is free by then
    if (++done == 4) all_done.set_value();
  };
  for (int i = 0; i < 4; ++i) rt.spawn(holder());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done.load(), 0) << "nobody gets in while the first hold is kept";

  first.release();
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(gate.try_acquire()) << "free again once every holder is done";
}
