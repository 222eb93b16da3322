/*
 * Samples the metrics of a running process at a fixed period. A live probe reads CPU and memory
 * for one pid, a sampler is built around that probe, and a coroutine on a runtime drives the
 * sampler until it reports that there is nothing left to sample.
 */
#include <utility>

#include "varn/async/runtime.hpp"
#include "varn/platform/proc_info.hpp"
#include "varn/supervisor/metrics.hpp"

namespace varn::supervisor {

namespace {

class LiveProbe final : public ProcessProbe {
 public:
  explicit LiveProbe(std::uint32_t pid) : probe_(pid) {}
  bool refresh() override { return probe_.refresh(); }
  double cpu_usage_percent() const override { return probe_.cpu_percent(); }
  std::uint64_t memory_bytes() const override { return probe_.memory_bytes(); }

 private:
  varn::platform::ProcessProbe probe_;
};

// Sleeps before the first sample, so readings begin one period after the spawn. The coroutine owns
// the sampler, which goes away with it once sample() returns false.
varn::async::Task<void> sample_process_metrics(std::unique_ptr<MetricsSampler> sampler, Duration period) {
  for (;;) {
    co_await varn::async::sleep_for(period);
    if (!sampler->sample()) co_return;
  }
}

}  // namespace

std::unique_ptr<ProcessProbe> live_process_probe(std::uint32_t pid) { return std::make_unique<LiveProbe>(pid); }

void spawn_metrics_sampler(std::uint32_t pid, std::shared_ptr<SupervisorCore> supervisor,
                           std::chrono::steady_clock::time_point run_started, Duration period,
                           std::optional<std::uint64_t> max_heap_bytes) {
  auto sampler = std::make_unique<MetricsSampler>(std::move(supervisor), live_process_probe(pid), run_started,
                                                  max_heap_bytes, varn::platform::logical_processor_count());
  // Outside a runtime thread current() is null, and the shared runtime takes the task instead.
  varn::async::Runtime* runtime = varn::async::Runtime::current();
  if (runtime == nullptr) runtime = &varn::async::shared_runtime();
  runtime->spawn(sample_process_metrics(std::move(sampler), period));
}

}  // namespace varn::supervisor
