// Blocking work that may never return (a read from a mount that has stopped answering), with a
// deadline for the task that waits on it:
//
//   auto read = [path] { return read_whole(path); };
//   std::optional<Bytes> got = co_await varn::async::run_on_own_thread_until(std::move(read), deadline);
//   if (!got) ...  // it did not end in time
//
// The work runs on a thread of its own, not on the blocking pool, so work that never ends takes
// no pool thread with it. When the deadline passes first, the task goes on without it: the
// thread is left to end whenever it does, and its result is dropped then. What the work uses must
// outlive it (capture by value, or what lives until the program ends).
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "varn/async/runtime.hpp"
#include "varn/async/waker.hpp"

namespace varn::async {

// The result of `fn`, or nullopt when `deadline` passed first; an exception of `fn` is rethrown.
template <class F>
Task<std::optional<std::invoke_result_t<F&>>> run_on_own_thread_until(F fn, Clock::time_point deadline) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "give the work a result to tell that it ended");
  struct Outcome {
    std::mutex mutex;
    std::optional<R> value;
    std::exception_ptr error;
    bool done = false;
  };
  auto outcome = std::make_shared<Outcome>();
  auto wake = std::make_shared<Waker>(co_await asio::this_coro::executor);
  std::thread([outcome, watcher = std::weak_ptr<Waker>(wake), fn = std::move(fn)]() mutable {
    std::optional<R> value;
    std::exception_ptr error;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(outcome->mutex);
      outcome->value = std::move(value);
      outcome->error = error;
      outcome->done = true;
    }
    if (auto waiting = watcher.lock()) waiting->notify();
  }).detach();
  for (;;) {
    {
      std::lock_guard lock(outcome->mutex);
      if (outcome->done) {
        if (outcome->error) std::rethrow_exception(outcome->error);
        co_return std::move(outcome->value);
      }
    }
    if (Clock::now() >= deadline) co_return std::nullopt;
    (void)co_await wake->wait_until(deadline);
  }
}

}  // namespace varn::async
