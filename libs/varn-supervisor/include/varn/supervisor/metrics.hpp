// Resource samples of the server process: the maximum heap from the JVM arguments, and the
// sampler's arithmetic over a probe of the one process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varn/supervisor/core.hpp"
#include "varn/supervisor/records.hpp"

namespace varn::supervisor {

// The maximum heap of the first "-Xmx" argument that parses (digits, then an optional
// unit k, m, g or t in any case), in bytes; none when no argument gives one.
std::optional<std::uint64_t> parse_max_heap_bytes(const std::vector<std::string>& jvm_args);

// The operating system's view of one process. The live implementation reads the process
// table; tests supply their own figures.
class ProcessProbe {
 public:
  virtual ~ProcessProbe() = default;
  // Updates the processor and memory figures; false once the process no longer exists.
  virtual bool refresh() = 0;
  // Processor use since the previous refresh, in percent of one logical processor.
  virtual double cpu_usage_percent() const = 0;
  // Resident memory in bytes.
  virtual std::uint64_t memory_bytes() const = 0;
};

// A share of one processor turned into a share of the whole machine, limited to 0..100;
// NaN stays NaN (written as null). A divisor of 0 counts as 1.
float machine_cpu_percent(double per_processor_percent, unsigned logical_processors);

// One run's sampler: construct it when the process id is known (it takes the first
// reading at once), then call sample() once per period until it returns false.
class MetricsSampler {
 public:
  MetricsSampler(std::shared_ptr<SupervisorCore> supervisor, std::unique_ptr<ProcessProbe> probe,
                 std::chrono::steady_clock::time_point run_started, std::optional<std::uint64_t> max_heap_bytes,
                 unsigned logical_processors);

  // Refreshes the probe; when the process is gone returns false and records nothing.
  // Otherwise appends the sample to the metrics history and publishes "metrics".
  bool sample();

 private:
  std::shared_ptr<SupervisorCore> supervisor_;
  std::unique_ptr<ProcessProbe> probe_;
  std::chrono::steady_clock::time_point run_started_;
  std::optional<std::uint64_t> max_heap_bytes_;
  unsigned divisor_;
};

}  // namespace varn::supervisor

namespace varn::supervisor {

// The probe of a live process, from the operating system's process table.
std::unique_ptr<ProcessProbe> live_process_probe(std::uint32_t pid);

// Starts the run's sampler as a detached task on the asynchronous runtime (the one the
// caller runs on, else the shared one) and returns at once. The first sample comes one
// period after the start; sampling ends by itself once the process is gone.
void spawn_metrics_sampler(std::uint32_t pid, std::shared_ptr<SupervisorCore> supervisor,
                           std::chrono::steady_clock::time_point run_started, Duration period,
                           std::optional<std::uint64_t> max_heap_bytes);

}  // namespace varn::supervisor
