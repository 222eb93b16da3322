/*
 * Registers one handler, raises three signals in turn and checks that the handler gets each while
 * the process lives on.
 */
#include "varn/platform/termination_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace varn::platform {
namespace {

TEST(TerminationSignals, EachOneIsHandedOverAndNoneEndsTheProgram) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<int> seen;
  ASSERT_TRUE(watch_termination_signals([&](int signal) {
    std::lock_guard lock(mutex);
    seen.push_back(signal);
    arrived.notify_all();
  }));
  // A second handler is refused while the first is in place.
  EXPECT_FALSE(watch_termination_signals([](int) {}));
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    ASSERT_EQ(::raise(signal), 0);
    std::unique_lock lock(mutex);
    // Waiting before the next raise fixes the order in seen. The condition is tested first, so an
    // earlier arrival is not missed.
    arrived.wait(lock, [&] { return !seen.empty() && seen.back() == signal; });
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
}

}  // namespace
}  // namespace varn::platform
