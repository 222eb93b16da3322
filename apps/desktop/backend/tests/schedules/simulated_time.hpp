// A simulated clock for the background loops: each loop's pause only registers when it wants
// to wake, and the test moves the clock from one wake-up to the next once every loop is
// asleep. A day of 15-second passes runs in seconds, and nothing depends on real timing.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/this_coro.hpp>

#include "background/time.hpp"
#include "varn/async/waker.hpp"

namespace varn::desktop::testing_support {

class SimulatedTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit SimulatedTime(TimePoint start) : clock_(std::make_shared<platform::ManualClock>(start)) {}
  SimulatedTime(const SimulatedTime&) = delete;
  SimulatedTime& operator=(const SimulatedTime&) = delete;

  // The loops' time; valid while this object lives (stop their runtime before it goes).
  background::BackgroundTime time(const date::time_zone* zone) {
    background::BackgroundTime t;
    t.clock = clock_;
    t.zone = zone;
    t.sleep = [this](std::chrono::milliseconds pause) { return sleep(pause); };
    return t;
  }

  TimePoint now() const { return clock_->now(); }

  // Lets simulated time pass up to `end`: each step waits (in real time, up to `patience`)
  // until `sleepers` tasks are asleep, then sets the clock to the earliest wake-up and wakes
  // whoever is due. False when the sleepers did not all fall asleep in time.
  bool run_until(TimePoint end, std::size_t sleepers, std::chrono::seconds patience = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!changed_.wait_for(lock, patience, [&] { return sleeping_.size() >= sleepers; })) return false;
      auto earliest = std::min_element(sleeping_.begin(), sleeping_.end(),
                                       [](const Sleeper& a, const Sleeper& b) { return a.until < b.until; });
      if (earliest->until > end) {
        clock_->set(end);
        return true;
      }
      const TimePoint at = earliest->until;
      clock_->set(at);
      std::vector<Sleeper> due;
      for (auto it = sleeping_.begin(); it != sleeping_.end();) {
        if (it->until <= at) {
          due.push_back(*it);
          it = sleeping_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& s : due) {
        s.woken->store(true);
        s.waker->notify();
      }
    }
  }

 private:
  struct Sleeper {
    TimePoint until;
    std::shared_ptr<async::Waker> waker;
    std::shared_ptr<std::atomic<bool>> woken;
  };

  async::Task<void> sleep(std::chrono::milliseconds pause) {
    auto waker = std::make_shared<async::Waker>(co_await asio::this_coro::executor);
    auto woken = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mutex_);
      sleeping_.push_back({clock_->now() + pause, waker, woken});
      changed_.notify_all();
    }
    while (!woken->load()) co_await waker->wait();
  }

  std::shared_ptr<platform::ManualClock> clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sleeper> sleeping_;
};

}  // namespace varn::desktop::testing_support
