/*
 * Reads the heap limit from the JVM arguments and turns process readings into metrics samples.
 * Each successful call to sample refreshes the probe, scales processor use to a share of the whole
 * machine, adds the result to the supervisor's history and then publishes it as an event. The heap
 * limit and the run's start are fixed at construction and go into each sample.
 */
#include "varn/supervisor/metrics.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "varn/supervisor/console.hpp"

namespace varn::supervisor {

namespace {

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Units are powers of 1024, as the JVM counts them, and no unit means bytes. A longer unit such as
// GB is refused.
std::optional<std::uint64_t> unit_factor(std::string_view unit) {
  if (unit.empty()) return 1;
  if (unit.size() != 1) return std::nullopt;
  switch (unit[0]) {
    case 'k':
    case 'K':
      return std::uint64_t{1} << 10;
    case 'm':
    case 'M':
      return std::uint64_t{1} << 20;
    case 'g':
    case 'G':
      return std::uint64_t{1} << 30;
    case 't':
    case 'T':
      return std::uint64_t{1} << 40;
    default:
      return std::nullopt;
  }
}

// For -Xmx4G the digits give 4 and the unit 2^30, so the result is 4294967296.
std::optional<std::uint64_t> heap_of(std::string_view arg) {
  constexpr std::string_view PREFIX = "-Xmx";
  if (!arg.starts_with(PREFIX)) return std::nullopt;
  arg.remove_prefix(PREFIX.size());
  std::size_t digits = 0;
  while (digits < arg.size() && arg[digits] >= '0' && arg[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + digits, number);
  // Digits alone can still fail here, when the number does not fit 64 bits.
  if (ec != std::errc() || end != arg.data() + digits) return std::nullopt;
  auto factor = unit_factor(trim(arg.substr(digits)));
  if (!factor) return std::nullopt;
  std::uint64_t bytes = 0;
  // A product too large for 64 bits is refused instead of wrapping to a small limit: 20000000T is
  // one.
  if (__builtin_mul_overflow(number, *factor, &bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

// An argument that heap_of cannot read is passed over, so an empty result means none of them gave
// a usable size.
std::optional<std::uint64_t> parse_max_heap_bytes(const std::vector<std::string>& jvm_args) {
  for (const std::string& arg : jvm_args) {
    if (auto bytes = heap_of(arg)) return bytes;
  }
  return std::nullopt;
}

// 250 percent of one processor on a machine with 4 gives 62.5. The result is held between 0 and
// 100, and a count of zero is taken as 1.
float machine_cpu_percent(double per_processor_percent, unsigned logical_processors) {
  const double share = per_processor_percent / (logical_processors == 0 ? 1 : logical_processors);
  // NaN compares false with both bounds, so neither limit below would catch it; it is kept as NaN.
  if (std::isnan(share)) return std::nanf("");
  if (share < 0.0) return 0.0f;
  if (share > 100.0) return 100.0f;
  return static_cast<float>(share);
}

MetricsSampler::MetricsSampler(std::shared_ptr<SupervisorCore> supervisor, std::unique_ptr<ProcessProbe> probe,
                               std::chrono::steady_clock::time_point run_started,
                               std::optional<std::uint64_t> max_heap_bytes, unsigned logical_processors)
    : supervisor_(std::move(supervisor)),
      probe_(std::move(probe)),
      run_started_(run_started),
      max_heap_bytes_(max_heap_bytes),
      divisor_(logical_processors == 0 ? 1 : logical_processors) {
  // The first reading only sets the baseline for processor use.
  probe_->refresh();
}

bool MetricsSampler::sample() {
  // When the reading fails, nothing is stored or published, and false tells the caller so.
  if (!probe_->refresh()) return false;
  ProcessMetrics m;
  m.at_ms = wall_clock_ms();
  m.cpu_percent = machine_cpu_percent(probe_->cpu_usage_percent(), divisor_);
  m.memory_bytes = probe_->memory_bytes();
  m.max_heap_bytes = max_heap_bytes_;
  // Uptime comes from the steady clock, so a change of the system time cannot move it; at_ms is
  // wall clock time.
  const auto up = std::chrono::steady_clock::now() - run_started_;
  m.uptime_secs = up.count() < 0
                      ? 0
                      : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
  {
    // The lock ends with this block, so publish runs without holding it.
    std::lock_guard lock(supervisor_->metrics_lock);
    supervisor_->metrics_history.push(m);
  }
  supervisor_->publish(events::Metrics{m});
  return true;
}

}  // namespace varn::supervisor
