// handle_console_line over a recorded Paper boot (before ready) and over 1,000,000 lines of
// a running server (after ready), with events handed to a 4,096-slot ring like the
// broadcast's. The counter "per_line" is the time per line (n = nanoseconds).
#include <benchmark/benchmark.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "varn/supervisor/boot.hpp"
#include "varn/supervisor/console.hpp"

namespace vs = varn::supervisor;

namespace {

class RingCore final : public vs::SupervisorCore {
 public:
  RingCore() : SupervisorCore(20000, 1800) {}
  void publish(vs::SupervisorEvent event) override { ring_[next_++ & (ring_.size() - 1)] = std::move(event); }

 private:
  std::array<vs::SupervisorEvent, 4096> ring_;
  std::size_t next_ = 0;
};

std::vector<std::string> boot_log() {
  std::ifstream in(VARN_BENCH_BOOT_LOG);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a busy server prints once it runs: plugin chatter, chat, now and then a join or leave.
std::string running_line(std::size_t i) {
  const std::string stamp = "[19:41:" + std::to_string(10 + i % 50) + " INFO]: ";
  if (i % 1000 == 0) return stamp + "Player" + std::to_string(i % 7) + " joined the game";
  if (i % 1000 == 500) return stamp + "Player" + std::to_string(i % 7) + " left the game";
  if (i % 10 == 3) return stamp + "<Alex> anyone up for the nether trip " + std::to_string(i) + "?";
  return stamp + "[Essentials] Saved 128 entries of user data in " + std::to_string(i % 97) + " ms";
}

vs::RawLine raw(const std::string& text) { return vs::RawLine{text, vs::LogStream::std_out, false}; }

void BeforeReady(benchmark::State& state) {
  const auto log = boot_log();
  constexpr int kBoots = 2000;
  RingCore core;
  std::size_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<vs::RawLine> batch;
    batch.reserve(log.size() * kBoots);
    for (int b = 0; b < kBoots; ++b)
      for (const auto& l : log) batch.push_back(raw(l));
    state.ResumeTiming();
    auto it = batch.begin();
    const auto started = std::chrono::steady_clock::now();
    for (int b = 0; b < kBoots; ++b) {
      vs::LineHandlerState run;
      core.set_state(vs::ServerState::starting);
      for (std::size_t i = 0; i < log.size(); ++i) vs::handle_console_line(core, std::move(*it++), started, run);
      if (!run.ready) state.SkipWithError("the recorded boot never became ready");
    }
    lines += batch.size();
  }
  state.counters["per_line"] = benchmark::Counter(
      static_cast<double>(lines), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BeforeReady)->Unit(benchmark::kMillisecond)->Iterations(5);

void AfterReady(benchmark::State& state) {
  constexpr std::size_t kLines = 1'000'000;
  const auto log = boot_log();
  std::size_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RingCore core;
    vs::LineHandlerState run;
    const auto started = std::chrono::steady_clock::now();
    core.set_state(vs::ServerState::starting);
    for (const auto& l : log) vs::handle_console_line(core, raw(l), started, run);
    if (!run.ready) state.SkipWithError("the recorded boot never became ready");
    std::vector<vs::RawLine> batch;
    batch.reserve(kLines);
    for (std::size_t i = 0; i < kLines; ++i) batch.push_back(raw(running_line(i)));
    state.ResumeTiming();
    for (auto& line : batch) vs::handle_console_line(core, std::move(line), started, run);
    lines += kLines;
  }
  state.counters["per_line"] = benchmark::Counter(
      static_cast<double>(lines), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(AfterReady)->Unit(benchmark::kMillisecond)->Iterations(3);

// The ready-line pattern over "Done (" and n digits: RE2 keeps it linear in n.
void DoneLineOfDigits(benchmark::State& state) {
  const std::string no_point = "Done (" + std::string(static_cast<std::size_t>(state.range(0)), '7');
  const std::string matching = no_point + ".5s)!";
  for (auto _ : state) {
    benchmark::DoNotOptimize(vs::parse_done_seconds(no_point));
    benchmark::DoNotOptimize(vs::parse_done_seconds(matching));
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * state.range(0));
}
BENCHMARK(DoneLineOfDigits)->RangeMultiplier(4)->Range(1 << 14, 1 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

// The same 1 MiB line through the whole handler before readiness.
void HandlerOnAHugeDoneLine(benchmark::State& state) {
  const std::string text = "Done (" + std::string(1 << 20, '7') + ".5s)!";
  RingCore core;
  for (auto _ : state) {
    vs::LineHandlerState run;
    vs::handle_console_line(core, raw(text), std::chrono::steady_clock::now(), run);
    benchmark::DoNotOptimize(run.ready);
  }
}
BENCHMARK(HandlerOnAHugeDoneLine)->Unit(benchmark::kMicrosecond);

}  // namespace
