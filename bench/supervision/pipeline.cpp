// Lines per second from a child process to an event subscriber through the whole path
// (pipe, reader, line queue, run, line handling, broadcast), with the order and the loss
// checked; and the heap a full 20,000-line console history takes.
//
// The child is a shell stand-in for java that prints the ready line and then the flood
// with seq(1), which writes far faster than the path can take it, so the figure is the
// path's own throughput.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "varn/supervisor/console.hpp"
#include "varn/supervisor/supervisor.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
namespace vs = varn::supervisor;
using namespace std::chrono_literals;

namespace {

vs::LaunchSpec flood_spec(const fs::path& dir, long lines) {
  fs::path java = dir / "java";
  std::ofstream(java) << "#!/bin/sh\n"
                         "echo '[12:00:00] [Server thread/INFO]: Done (1.000s)! For help, type \"help\"'\n"
                         "exec seq -f '[12:00:01] [Server thread/INFO]: [Essentials] Saved 128 entries of "
                         "user data, batch %.0f' 1 "
                      << lines << "\n";
  fs::permissions(java, fs::perms::owner_all);
  std::ofstream(dir / "server.jar") << "";
  vs::LaunchSpec spec;
  spec.java = java;
  spec.jar = "server.jar";
  spec.folder = dir;
  return spec;
}

void ChildToSubscriber(benchmark::State& state) {
  const long lines = state.range(0);
  varn::async::Runtime rt;
  std::uint64_t lagged = 0, received = 0, out_of_order = 0, gaps = 0, runs = 0;
  for (auto _ : state) {
    ++runs;
    varn::test_support::TempFolder dir("varn-bench");
    auto sup = vs::new_supervisor(flood_spec(dir.path(), lines), rt);
    std::uint64_t got = 0;
    std::thread reader([&, sub = sup->subscribe_events()]() mutable {
      std::optional<std::uint64_t> previous;
      for (;;) {
        auto item = sub.receive_blocking();
        if (auto* lag = std::get_if<varn::async::Lagged>(&item)) {
          lagged += lag->count;
          continue;
        }
        auto* event = std::get_if<vs::SupervisorEvent>(&item);
        if (!event || std::holds_alternative<vs::events::Exited>(*event)) return;
        if (auto* l = std::get_if<vs::events::Line>(event)) {
          if (previous && l->line.seq <= *previous) ++out_of_order;
          if (previous && l->line.seq > *previous + 1) ++gaps;  // events lost to a lag
          previous = l->line.seq;
          ++got;
        }
      }
    });
    if (!vs::start_process(sup)) state.SkipWithError("could not start the stand-in");
    reader.join();
    received += got;
    state.PauseTiming();
    while (vs::is_active(sup->current_state())) std::this_thread::sleep_for(1ms);
    sup.reset();
    state.ResumeTiming();
  }
  state.counters["lines_per_second"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  state.counters["lagged_events"] = static_cast<double>(lagged);
  state.counters["out_of_order"] = static_cast<double>(out_of_order);
  state.counters["gaps"] = static_cast<double>(gaps);
  // Lines that reached the subscriber, not lines the child wrote (lines + 1 with the ready line).
  state.counters["lines_per_run"] = static_cast<double>(received) / static_cast<double>(runs ? runs : 1);
  state.counters["lines_written_per_run"] = static_cast<double>(lines + 1);
}
BENCHMARK(ChildToSubscriber)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap in use: the chunks of every arena plus those malloc mapped on their own (a big
// vector is one of those, and uordblks alone would not see it).
std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A supervisor whose history holds 20,000 lines of the given length, filled through the
// line handler (so the broadcast's 4,096 held events are counted too).
void FullHistory(benchmark::State& state) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  varn::async::Runtime rt(1, 1);
  std::size_t supervisor_bytes = 0, history_bytes = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto sup = vs::new_supervisor(vs::LaunchSpec{}, rt);
    vs::LineHandlerState run;
    run.ready = true;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i) {
      std::string text = "[12:00:01] [Server thread/INFO]: " + std::to_string(i) + " ";
      text.resize(length, 'x');
      vs::handle_console_line(*sup, vs::RawLine{std::move(text), vs::LogStream::std_out, false}, started, run);
    }
    supervisor_bytes = heap_in_use() - before;

    const std::size_t before_history = heap_in_use();
    {
      vs::BoundedHistory<vs::LogLine> history(20000, 4096);
      for (int i = 0; i < 20000; ++i) {
        std::string text(length, 'x');
        history.push(vs::LogLine{static_cast<std::uint64_t>(i), 0, vs::LogStream::std_out, std::move(text), false});
      }
      history_bytes = heap_in_use() - before_history;
    }
    benchmark::DoNotOptimize(sup);
  }
  state.counters["history_MiB"] = static_cast<double>(history_bytes) / (1 << 20);
  state.counters["supervisor_MiB"] = static_cast<double>(supervisor_bytes) / (1 << 20);
  state.counters["history_bytes_per_line"] = static_cast<double>(history_bytes) / 20000;
}
BENCHMARK(FullHistory)->Arg(100)->Arg(8192)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
