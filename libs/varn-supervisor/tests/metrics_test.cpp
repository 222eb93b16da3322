/*
 * Follows process figures from a probe through MetricsSampler to the core, which receives each
 * sample as a Metrics event and keeps it in a bounded history. Two tests script the probe to get
 * exact numbers, and the last one samples a real process. The sampler uses up one reading as a
 * baseline before its first sample, so a script needs one reading more than the samples it should
 * produce.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <thread>

#include "test_support.hpp"
#include "varn/platform/process.hpp"
#include "varn/supervisor/metrics.hpp"

namespace vs = varn::supervisor;
using namespace std::chrono_literals;
using vs::testing::RecordingCore;

namespace {

struct Reading {
  double cpu;
  std::uint64_t memory;
};

// Figures a test scripts in advance; the process is gone once they run out.
class ScriptedProbe : public vs::ProcessProbe {
 public:
  explicit ScriptedProbe(std::deque<Reading> readings) : readings_(std::move(readings)) {}
  // Moves on to the next scripted reading, which both getters then return until the next call.
  // Once the script is empty it returns false, as for a process that has ended.
  bool refresh() override {
    if (readings_.empty()) return false;
    current_ = readings_.front();
    readings_.pop_front();
    return true;
  }
  double cpu_usage_percent() const override { return current_.cpu; }
  std::uint64_t memory_bytes() const override { return current_.memory; }

 private:
  std::deque<Reading> readings_;
  Reading current_{0, 0};
};

std::vector<vs::ProcessMetrics> metrics_of(const std::vector<vs::SupervisorEvent>& events) {
  std::vector<vs::ProcessMetrics> out;
  for (const auto& e : events)
    if (auto* m = std::get_if<vs::events::Metrics>(&e)) out.push_back(m->metrics);
  return out;
}

}  // namespace

TEST(MetricsSampler, SharesTheMachineAcrossProcessorsAndStopsWhenTheProcessIsGone) {
  auto core = std::make_shared<RecordingCore>();
  // Backdating the start by five seconds gives a known minimum uptime without waiting.
  const auto started = std::chrono::steady_clock::now() - 5s;
  vs::MetricsSampler sampler(
      core,
      std::make_unique<ScriptedProbe>(std::deque<Reading>{{std::nan(""), 1}, {400.0, 1000}, {std::nan(""), 2000}}),
      started, 4294967296u, 8);
  EXPECT_TRUE(sampler.sample());
  EXPECT_TRUE(sampler.sample());
  EXPECT_FALSE(sampler.sample());
  const auto samples = metrics_of(core->take());
  ASSERT_EQ(samples.size(), 2u);
  // The probe counts one fully used processor as 100, and the sampler divides by the eight given
  // above: 400 / 8 = 50. The NaN of the second sample passes through unchanged.
  EXPECT_FLOAT_EQ(samples[0].cpu_percent, 50.0f);
  EXPECT_EQ(samples[0].memory_bytes, 1000u);
  EXPECT_EQ(samples[0].max_heap_bytes, 4294967296u);
  EXPECT_GE(samples[0].uptime_secs, 5u);
  EXPECT_GT(samples[0].at_ms, 1'600'000'000'000u);
  EXPECT_TRUE(std::isnan(samples[1].cpu_percent));
  EXPECT_EQ(core->recent_metrics(10).size(), 2u);
}

TEST(MetricsSampler, PushesTheOldestSampleOutOfAFullHistory) {
  auto core = std::make_shared<RecordingCore>(20000, 1800);
  // One baseline plus 1801 samples uses all 1802 readings. With room for 1800, only the sample
  // with memory 1 drops out, leaving 2 to 1801.
  std::deque<Reading> readings(1802, Reading{1.0, 0});
  for (std::size_t i = 0; i < readings.size(); ++i) readings[i].memory = i;
  vs::MetricsSampler sampler(core, std::make_unique<ScriptedProbe>(readings), std::chrono::steady_clock::now(),
                             std::nullopt, 1);
  for (int i = 0; i < 1801; ++i) ASSERT_TRUE(sampler.sample());
  const auto history = core->recent_metrics(5000);
  ASSERT_EQ(history.size(), 1800u);
  EXPECT_EQ(history.front().memory_bytes, 2u);  // the baseline reading was 0, the first sample 1
  EXPECT_EQ(history.back().memory_bytes, 1801u);
}

TEST(MetricsSampler, SamplesALiveProcessUntilItExits) {
  auto child = varn::platform::spawn_process({"/bin/sleep", {"1"}, {}});
  auto core = std::make_shared<RecordingCore>();
  vs::spawn_metrics_sampler(child->id(), core, std::chrono::steady_clock::now(), 100ms, std::nullopt);
  child->wait();
  std::this_thread::sleep_for(300ms);  // the sampler's next refresh finds the process gone
  const auto samples = metrics_of(core->take());
  // A one-second process sampled every 100 ms gives about ten samples; asking for three leaves
  // room on a slow machine.
  ASSERT_GE(samples.size(), 3u);
  for (const auto& s : samples) {
    EXPECT_GT(s.memory_bytes, 0u);
    EXPECT_EQ(s.max_heap_bytes, std::nullopt);
  }
  // Three more intervals without an event show that sampling has ended for good.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(metrics_of(core->take()).empty());
  child->end_group();
}
