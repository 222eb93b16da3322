/*
 * Runs tasks on a set of threads that share one io_context, next to a separate pool for blocking
 * calls. The constructor starts the workers, spawn and post queue work for them, and shutdown
 * stops and joins both sides. A thread-local pointer set by each worker lets current() tell which
 * runtime a thread belongs to.
 */
#include "varn/async/runtime.hpp"

#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <algorithm>

#include "varn/log/log.hpp"

namespace varn::async {
namespace {

thread_local Runtime* current_runtime = nullptr;

unsigned default_workers() {
  unsigned hw = std::thread::hardware_concurrency();
  // The processor count may be reported as 0 when unknown, which becomes 2; a count of 16 becomes
  // 4.
  return std::clamp(hw, 2u, 4u);
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(std::in_place, asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 16 : blocking_threads) {
  unsigned n = workers == 0 ? default_workers() : workers;
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      current_runtime = this;
      for (;;) {
        try {
          // After an exception run() may be entered again without a restart; a normal return means
          // the context was stopped, so the loop ends.
          io_.run();
          break;
        } catch (const std::exception& e) {
          // A handler that throws must not take a worker thread down with it.
          log::error("varn_async", "task ended with an error", {{"error", e.what()}});
        }
      }
      current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error("varn_async", "task ended with an error", {{"error", ex.what()}});
    } catch (...) {
      log::error("varn_async", "task ended with an error", {{"error", "unknown exception"}});
    }
  });
}

void Runtime::post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  blocking_.stop();
  // Waits for a blocking call that is already running.
  blocking_.join();
}

Runtime* Runtime::current() { return current_runtime; }

Runtime& shared_runtime() {
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace varn::async
