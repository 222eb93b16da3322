/*
 * Checks where tasks and blocking work run, how results and exceptions travel back, and what time
 * limits do. Most tests build a small runtime, often with a single worker or pool thread, so that
 * work holding the wrong thread would stall the test. The run helper blocks the test's own thread
 * on a future, which also rethrows what the task threw.
 */
#include "varn/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "run_helper.hpp"
#include "varn/async/own_thread.hpp"
#include "varn/log/log.hpp"

using namespace std::chrono_literals;
using varn::async::Runtime;
using varn::async::Task;
using varn::async::testing::run;

TEST(Runtime, RunsDetachedTasksOnItsWorkerThreads) {
  Runtime rt(2, 2);
  std::promise<bool> on_worker;
  rt.spawn([](std::promise<bool>& p, Runtime* self) -> Task<void> {
    p.set_value(Runtime::current() == self);
    co_return;
  }(on_worker, &rt));
  EXPECT_TRUE(on_worker.get_future().get());
  // The test's own thread is not a worker, so its thread-local pointer was never set.
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(Runtime, LogsAnExceptionThatEscapesADetachedTaskAndKeepsRunning) {
  // Declared before the runtime and so destroyed after it, once the workers that may log have been
  // joined.
  varn::log::Capture capture;
  Runtime rt(1, 1);
  rt.spawn([]() -> Task<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine: the exception is then raised inside the
    // task and not by the call that creates it.
    co_return;
  }());
  // The same single worker still serves the next task.
  EXPECT_EQ(run(rt, []() -> Task<int> { co_return 7; }()), 7);
  // The failed task's completion may run after the second task: wait for its line.
  auto until = std::chrono::steady_clock::now() + 10s;
  // The ten seconds are just an upper bound; the loop ends as soon as the line appears.
  while (capture.find("task ended with an error").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  auto found = capture.find("task ended with an error");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(*found[0].field("error"), "boom");
}

TEST(Runtime, RunsBlockingWorkOffTheWorkersAndResumesOnThem) {
  Runtime rt(1, 2);
  auto r = run(rt, [](Runtime* self) -> Task<std::pair<bool, bool>> {
    // Pool threads never set the current runtime, so nullptr here shows the call left the worker.
    // The unnamed lambda is fine in this expression because it captures nothing.
    bool on_pool = co_await varn::async::run_blocking([] { return Runtime::current() == nullptr; });
    co_return std::pair{on_pool, Runtime::current() == self};
  }(&rt));
  EXPECT_TRUE(r.first);
  EXPECT_TRUE(r.second);
}

TEST(Runtime, BlockingWorkDoesNotHoldUpOtherTasks) {
  Runtime rt(1, 2);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<int> slow;
  rt.spawn([](std::shared_future<void> gate, std::promise<int>& out) -> Task<void> {
    // Named before it is handed over because it captures a shared_future, which has a destructor;
    // see the rule in runtime.hpp.
    auto work = [gate] {
      gate.wait();
      return 1;
    };
    out.set_value(co_await varn::async::run_blocking(std::move(work)));
  }(released, slow));
  // The one worker is free while the blocking call waits.
  EXPECT_EQ(run(rt, []() -> Task<int> { co_return 2; }()), 2);
  // Opened only after the other task has answered. Had the gate held the single worker, the run
  // above would not have returned.
  release.set_value();
  EXPECT_EQ(slow.get_future().get(), 1);
}

TEST(Runtime, BlockingWorkPassesItsExceptionBackAndNeedsNoDefaultConstructibleResult) {
  // With no default constructor, this type can come back from the pool only because run_blocking
  // wraps the result in an optional.
  struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
  };
  Runtime rt(1, 1);
  auto v = run(rt, []() -> Task<int> {
    auto nd = co_await varn::async::run_blocking([] { return NoDefault(5); });
    co_return nd.value;
  }());
  EXPECT_EQ(v, 5);
  // The exception crosses two hops: from the pool thread into the awaiting task, then through the
  // future to the test's thread.
  EXPECT_THROW(
      run(rt, []() -> Task<void> { co_await varn::async::run_blocking([] { throw std::runtime_error("disk"); }); }()),
      std::runtime_error);
}

TEST(Runtime, TimeoutGivesTheResultInTimeAndNothingWhenTheTimeRunsOut) {
  Runtime rt(2, 1);
  auto quick = run(rt, []() -> Task<std::optional<int>> {
    co_return co_await varn::async::with_timeout(
        []() -> Task<int> {
          co_await varn::async::sleep_for(1ms);
          co_return 3;
        }(),
        5s);
  }());
  EXPECT_EQ(quick, 3);
  // The 20 ms limit wins over the 10 s sleep, which is cancelled, so the test does not wait for it
  // and the 4 is never produced.
  auto slow = run(rt, []() -> Task<std::optional<int>> {
    co_return co_await varn::async::with_timeout(
        []() -> Task<int> {
          co_await varn::async::sleep_for(10s);
          co_return 4;
        }(),
        20ms);
  }());
  EXPECT_EQ(slow, std::nullopt);
  // The void form has no value to return, so false stands for time running out.
  auto void_late = run(
      rt, []() -> Task<bool> { co_return co_await varn::async::with_timeout(varn::async::sleep_for(10s), 20ms); }());
  EXPECT_FALSE(void_late);
}

TEST(Runtime, WorkOnItsOwnThreadGivesItsResultOrNothingByTheDeadlineAndTakesNoPoolThread) {
  Runtime rt(1, 1);
  using varn::async::Clock;
  // The work ends long before the 60 s deadline, so its value comes back rather than an empty
  // optional.
  auto quick = run(rt, []() -> Task<std::optional<int>> {
    auto work = [] { return 7; };
    co_return co_await varn::async::run_on_own_thread_until(std::move(work), Clock::now() + 60s);
  }());
  EXPECT_EQ(quick, 7);
  EXPECT_THROW(run(rt,
                   []() -> Task<std::optional<int>> {
                     auto work = []() -> int { throw std::runtime_error("disk"); };
                     co_return co_await varn::async::run_on_own_thread_until(std::move(work), Clock::now() + 60s);
                   }()),
               std::runtime_error);

  // Work that does not end by the deadline: the task goes on without it, and the one pool
  // thread is still free.
  std::promise<void> release;
  // Shared so that the task and the work can each hold a copy of the gate.
  auto released = release.get_future().share();
  std::promise<void> ended;
  auto stuck = run(rt, [](std::shared_future<void> gate, std::promise<void>& out) -> Task<std::optional<int>> {
    // This runs past the deadline and past the end of its task, so the gate is captured by value;
    // the promise is a reference into the test and has to stay alive until the work has set it.
    auto work = [gate, &out] {
      gate.wait();
      out.set_value();
      return 1;
    };
    co_return co_await varn::async::run_on_own_thread_until(std::move(work), Clock::now() + 20ms);
  }(released, ended));
  EXPECT_EQ(stuck, std::nullopt);
  // The stuck work is still waiting at its gate. If it occupied the one pool thread, this call
  // would never get its turn.
  EXPECT_EQ(run(rt, []() -> Task<int> { co_return co_await varn::async::run_blocking([] { return 2; }); }()), 2);
  release.set_value();
  // Leaving the test earlier would destroy the promise while the late thread still has to set it.
  ended.get_future().wait();  // its late result is dropped
}

TEST(Runtime, SleepWaitsAtLeastItsDuration) {
  Runtime rt(1, 1);
  auto waited = run(rt, []() -> Task<std::chrono::steady_clock::duration> {
    // Taken before the sleep computes its deadline, so the measured time cannot fall below 30 ms;
    // no upper bound is checked, as a wake-up may come late.
    auto t0 = std::chrono::steady_clock::now();
    co_await varn::async::sleep_for(30ms);
    co_return std::chrono::steady_clock::now() - t0;
  }());
  EXPECT_GE(waited, 30ms);
}

TEST(Runtime, SharedRuntimeIsOneInstance) { EXPECT_EQ(&varn::async::shared_runtime(), &varn::async::shared_runtime()); }

TEST(Runtime, SpawnCallableKeepsTheLambdasCapturesAliveForTheWholeTask) {
  Runtime rt(2, 1);
  std::promise<std::string> out;
  {
    auto text = std::make_shared<std::string>("kept");
    // The callable is moved into the wrapping task's frame, so its copy of the pointer keeps the
    // string alive after the local one is gone. The promise is captured by reference and lives in
    // the outer scope until the result is read.
    varn::async::spawn_callable(rt, [text, &out]() -> Task<void> {
      co_await varn::async::sleep_for(20ms);  // the spawning scope is long gone by now
      out.set_value(*text);
    });
  }
  EXPECT_EQ(out.get_future().get(), "kept");
}
