// A request whose arguments hold N keys, parsed by varn::json::parse, for N = 100,000 to
// 400,000: the time must grow with N, not with N squared (time_per_key stays flat). Python's
// json module parses the same text in the same run as the yardstick (ours_over_python; its
// own start-up is not counted, it times only json.loads).
#include "varn/json/text.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

// The keys are all different, and a comma goes before each but the first: two keys give
// "key-0":"value","key-1":"value". The three closing braces end changes, args and the request.
std::string request_text(std::int64_t keys) {
  std::string text = R"({"id":1,"cmd":"save_server_properties","args":{"changes":{)";
  for (std::int64_t i = 0; i < keys; ++i) text += (i ? ",\"key-" : "\"key-") + std::to_string(i) + "\":\"value\"";
  return text + "}}}";
}

// Mean seconds by key count, left by VarnParse for PythonJsonLoads to compare with.
std::map<std::int64_t, double>& ours() {
  static std::map<std::int64_t, double> seconds;
  return seconds;
}

void VarnParse(benchmark::State& state) {
  const std::string text = request_text(state.range(0));
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    varn::json::Value v = varn::json::parse(text);
    benchmark::DoNotOptimize(v);
    // Read while `v` is still alive, so freeing the parsed tree is not counted.
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    total += s;
  }
  const double mean = total / static_cast<double>(state.iterations());
  ours()[state.range(0)] = mean;
  // A mean of 20 ms for 100,000 keys gives 200 ns; linear growth keeps this figure level across
  // the three sizes.
  state.counters["ns_per_key"] = mean * 1e9 / static_cast<double>(state.range(0));
}
BENCHMARK(VarnParse)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(400000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void PythonJsonLoads(benchmark::State& state) {
  const std::string text = request_text(state.range(0));
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "varn-json-request-bench.json";
  // The temporary stream is closed at the end of this statement, so the text is wholly written
  // before python3 opens it.
  std::ofstream(file, std::ios::binary) << text;
  const std::string command =
      "python3 -c 'import json,sys,time; t=open(sys.argv[1]).read(); s=time.perf_counter(); json.loads(t); "
      "print(time.perf_counter()-s)' '" +
      file.string() + "'";
  double total = 0;
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "r");
    double s = 0;
    if (!p || std::fscanf(p, "%lf", &s) != 1) {
      if (p) ::pclose(p);
      state.SkipWithError("python3 failed");
      return;
    }
    ::pclose(p);
    // The time python3 printed, not the time popen took.
    state.SetIterationTime(s);
    total += s;
  }
  std::filesystem::remove(file);
  const double theirs = total / static_cast<double>(state.iterations());
  // Without a VarnParse result for this size, as when a filter leaves it out, the ratio is
  // omitted. Otherwise 30 ms against 20 ms gives 1.5, and above 1 means varn is slower.
  if (auto it = ours().find(state.range(0)); it != ours().end())
    state.counters["ours_over_python"] = it->second / theirs;
  state.counters["ns_per_key"] = theirs * 1e9 / static_cast<double>(state.range(0));
}
BENCHMARK(PythonJsonLoads)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(400000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
