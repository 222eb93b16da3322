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
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "varn/async/queue.hpp"
#include "varn/async/runtime.hpp"
#include "varn/async/waker.hpp"

namespace varn::async {

// The result of `fn`, or nullopt when `deadline` passed first; an exception of `fn` is rethrown.
template <class F>
Task<std::optional<std::invoke_result_t<F&>>> run_on_own_thread_until(F fn, Clock::time_point deadline) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "give the work a result to tell that it ended");
  // The work's value, or what it threw.
  struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
  };
  auto [tx, rx] = make_oneshot<Outcome>();
  std::thread([tx = std::move(tx), fn = std::move(fn)]() mutable {
    Outcome outcome;
    try {
      outcome.value.emplace(fn());
    } catch (...) {
      outcome.error = std::current_exception();
    }
    tx.send(std::move(outcome));  // nobody takes it once the deadline has passed
  }).detach();
  auto waiting = wait_ready_until(rx, deadline);
  if (!co_await std::move(waiting)) co_return std::nullopt;
  std::optional<Outcome> outcome = rx.try_receive();
  if (!outcome) co_return std::nullopt;
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(outcome->value);
}

}  // namespace varn::async
