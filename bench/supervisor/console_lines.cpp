// handle_console_line over a recorded Paper boot (before ready) and over 1,000,000 lines of
// a running server (after ready), first with events handed to a plain 4,096-slot ring, then
// through a real supervisor's broadcast with a reading subscriber. The counter "per_line"
// is the time per line (n = nanoseconds); "of_goal_500ns" is that time over 500 ns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "varn/supervisor/boot.hpp"
#include "varn/supervisor/console.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace vs = varn::supervisor;

namespace {

class RingCore final : public vs::SupervisorCore {
 public:
  RingCore() : SupervisorCore(20000, 1800) {}
  void deliver(vs::SupervisorEvent event) override { ring_[next_++ & (ring_.size() - 1)] = std::move(event); }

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
  state.counters["per_line"] = benchmark::Counter(static_cast<double>(lines),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
  state.counters["per_line"] = benchmark::Counter(static_cast<double>(lines),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(AfterReady)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same after readiness, but through a real supervisor's broadcast with a subscriber
// reading every batch on a thread of its own, as the event bridge does, and the lines
// handled a run-loop turn at a time as the run loop does: the lock the two share, the
// wake-ups and the copies are all paid here. The goal is under 500 ns a line.
void AfterReadyThroughTheBroadcast(benchmark::State& state) {
  constexpr std::size_t kLines = 1'000'000;
  const auto log = boot_log();
  varn::async::Runtime rt(1, 1);
  std::size_t lines = 0;
  std::uint64_t read = 0, lagged = 0, batches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto sup = vs::new_supervisor(vs::LaunchSpec{}, rt);
    std::thread reader([&, sub = sup->subscribe_events()]() mutable {
      for (;;) {
        auto batch = sub.receive_batch_blocking();
        read += batch.events.size();
        lagged += batch.lagged;
        ++batches;
        if (batch.closed) return;
      }
    });
    vs::LineHandlerState run;
    const auto started = std::chrono::steady_clock::now();
    sup->set_state(vs::ServerState::starting);
    for (const auto& l : log) vs::handle_console_line(*sup, raw(l), started, run);
    if (!run.ready) state.SkipWithError("the recorded boot never became ready");
    std::vector<vs::RawLine> batch;
    batch.reserve(kLines);
    for (std::size_t i = 0; i < kLines; ++i) batch.push_back(raw(running_line(i)));
    state.ResumeTiming();
    // As the run loop does: a turn of lines at a time, its events published together.
    for (std::size_t at = 0; at < batch.size(); at += vs::LINES_PER_TURN) {
      vs::HeldEvents held(*sup);
      const std::size_t end = std::min(batch.size(), at + vs::LINES_PER_TURN);
      for (std::size_t i = at; i < end; ++i) vs::handle_console_line(*sup, std::move(batch[i]), started, run);
    }
    state.PauseTiming();
    sup.reset();  // ends the stream: the reader takes what is left and stops
    reader.join();
    state.ResumeTiming();
    lines += kLines;
  }
  state.counters["per_line"] = benchmark::Counter(static_cast<double>(lines),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["of_goal_500ns"] = benchmark::Counter(static_cast<double>(lines) * 500e-9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["events_read"] = static_cast<double>(read);
  state.counters["events_lagged"] = static_cast<double>(lagged);
  state.counters["reader_batches"] = static_cast<double>(batches);
}
BENCHMARK(AfterReadyThroughTheBroadcast)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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
BENCHMARK(DoneLineOfDigits)
    ->RangeMultiplier(4)
    ->Range(1 << 14, 1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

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
