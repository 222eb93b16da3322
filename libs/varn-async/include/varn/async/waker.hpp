// A wake-up signal for one waiting task, and the readiness protocol every source of this
// library (Receiver, OneshotReceiver, Subscription) follows.
//
// `notify()` may be called from any thread and never blocks; a notify with no one waiting
// is kept (one pending wake-up at most) so a wake-up between a poll and a wait is never
// lost. Wake-ups may be spurious: after waking, poll the sources again.
//
// Priority select, e.g. a supervision loop over a child's exit, console lines, requests
// and a timer: attach one waker to every source, poll them in priority order, and sleep
// on the waker only when none has anything:
//
//   auto wake = std::make_shared<Waker>(co_await asio::this_coro::executor);
//   exit_rx.watch(wake); lines_rx.watch(wake); requests_rx.watch(wake);
//   for (;;) {
//     if (auto code = exit_rx.try_receive()) { ...; co_return; }
//     if (auto line = lines_rx.try_receive()) { ...; continue; }
//     if (auto req = requests_rx.try_receive()) { ...; continue; }
//     if (Clock::now() >= next_tick) { ...; next_tick += 2s; continue; }
//     co_await wake->wait_until(next_tick);
//   }
//
// A source also notifies its watchers when it closes (`is_closed()` then turns true), so
// check `is_closed()` of a source whose `try_receive` comes back empty before sleeping on it.
#pragma once

#include <asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <vector>

#include "varn/async/runtime.hpp"

namespace varn::async {

class Waker {
 public:
  explicit Waker(asio::any_io_executor executor);

  void notify();
  // Waits for a notify (or takes the pending one).
  Task<void> wait();
  // Waits for a notify until `deadline`: true when woken, false when the time ran out.
  Task<bool> wait_until(Clock::time_point deadline);
  Task<bool> wait_for(Clock::duration d) { return wait_until(Clock::now() + d); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, int)> channel_;
};

namespace detail {

// The watchers of one source. Not thread-safe: the owning source guards it with its lock.
// Notifying only posts, so it is safe while that lock is held.
class WatchList {
 public:
  void add(std::weak_ptr<Waker> w) {
    prune();
    list_.push_back(std::move(w));
  }
  void notify_all() {
    for (auto& w : list_)
      if (auto s = w.lock()) s->notify();
  }
  void clear() { list_.clear(); }

 private:
  void prune() {
    std::erase_if(list_, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
  }
  std::vector<std::weak_ptr<Waker>> list_;
};

}  // namespace detail

// Waits until `source` has something to take (an item, or its end) or `deadline` passes:
// true when it is ready. Nothing is taken from the source.
template <class Source>
Task<bool> wait_ready_until(Source& source, Clock::time_point deadline) {
  auto wake = std::make_shared<Waker>(co_await asio::this_coro::executor);
  source.watch(wake);
  for (;;) {
    if (source.ready()) co_return true;
    if (!co_await wake->wait_until(deadline)) co_return source.ready();
  }
}

}  // namespace varn::async
