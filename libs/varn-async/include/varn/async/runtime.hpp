// The asynchronous runtime: a few worker threads running one asio io_context, where tasks
// are C++20 coroutines (`Task<T>` = `asio::awaitable<T>`), and a separate pool of threads
// for blocking work (file walks, archiving, hashing, downloads, waiting on processes).
//
//   varn::async::Runtime& rt = varn::async::shared_runtime();
//   rt.spawn(some_task());                                  // detached, runs to completion
//   co_await varn::async::sleep_for(15s);                   // timer
//   auto n = co_await varn::async::run_blocking([&] { return count_files(dir); });
//   auto r = co_await varn::async::with_timeout(op(), 5s);  // std::optional<T>, empty on time-out
//
// Rules of thumb:
// - g++ 12 destroys a lambda that captures by value something with a destructor twice when the
//   lambda is a temporary inside a co_await
//   expression (`co_await run_blocking([p] { ... })` frees what `p` owns one time too many).
//   Always name the lambda first: `auto work = [p] { ... }; co_await run_blocking(std::move(work));`
// - Never block a worker thread (no sleeps, no blocking I/O, no `*_blocking` calls of
//   this library): hand such work to `run_blocking`.
// - `with_timeout` cancels the operation when the time is up and returns once it has
//   stopped; use it for operations that stop promptly when cancelled (timers, sockets, the
//   waits of this library). Work on the blocking pool cannot be cancelled; give it its own limit.
// - A queue item or broadcast event is never lost to a time-out: to wait for one with a
//   deadline use `Waker::wait_until` together with the sources' `try_receive` (waker.hpp).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace varn::async {

template <class T = void>
using Task = asio::awaitable<T>;

using Clock = std::chrono::steady_clock;

class Runtime {
 public:
  // 0 picks a default: workers from the processor count (2 to 4), 16 blocking threads.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts `task` as a detached task: nothing waits for it. An exception that escapes it
  // is logged (error, target varn_async, "task ended with an error") and dropped.
  void spawn(Task<void> task);

  // Runs a plain function on a worker thread (it must not block).
  void post(std::function<void()> fn);

  // Stops the worker threads and the blocking pool and joins them; tasks still running
  // are abandoned where they are. Idempotent; the destructor calls it.
  void shutdown();

  // The runtime whose worker thread calls this, or nullptr on any other thread.
  static Runtime* current();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// The application's one runtime, created on first use and kept until the process ends
// (it is never destroyed, so no task can run into torn-down statics at exit).
Runtime& shared_runtime();

// Runs `fn` on the blocking pool of the runtime the calling task runs on and gives its
// result (or rethrows its exception) back on the task's own executor.
namespace detail {
// Parameters live in the coroutine frame, so the function is kept for the whole call.
template <class F>
Task<std::optional<std::invoke_result_t<F&>>> call_for_value(F f) {
  co_return std::optional<std::invoke_result_t<F&>>(f());
}
template <class F>
Task<void> call_for_void(F f) {
  f();
  co_return;
}
}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  Runtime* rt = Runtime::current();
  if (!rt) throw std::logic_error("run_blocking called outside a runtime task");
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(rt->blocking_pool().get_executor(), detail::call_for_void(std::move(fn)),
                            asio::use_awaitable);
  } else {
    // Wrapped in optional: asio needs a default-constructible result.
    auto out = co_await asio::co_spawn(rt->blocking_pool().get_executor(), detail::call_for_value(std::move(fn)),
                                       asio::use_awaitable);
    co_return std::move(*out);
  }
}

namespace detail {
template <class F>
Task<void> call_and_keep(F make) {
  co_await make();
}
}  // namespace detail

// Starts `make()` as a detached task and keeps the callable, with what it captured, alive
// until that task ends. `rt.spawn([x]() -> Task<void> { ... }())` would leave the lambda's
// captures dangling once the statement ends; this does not:
//   spawn_callable(rt, [handle, sub = std::move(sub)]() mutable -> Task<void> { ... });
template <class F>
void spawn_callable(Runtime& rt, F make) {
  rt.spawn(detail::call_and_keep(std::move(make)));
}

inline Task<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

inline Task<void> sleep_for(Clock::duration d) { co_await sleep_until(Clock::now() + d); }

// Runs `op` with a time limit: its result, or nullopt when the time ran out first (the
// operation is then cancelled).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep_for(limit));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// The void form: true when `op` finished in time.
inline Task<bool> with_timeout(Task<void> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep_for(limit));
  co_return r.index() == 0;
}

}  // namespace varn::async
