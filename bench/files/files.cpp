// The file manager on big folders, each against the standard tool doing the same job in the
// same run: listing a 50,000-entry folder (list_server_folder, records read without opening
// anything, sorted) against `ls -f | wc -l`, and the disk usage of a 200,000-file tree
// (measure_folder_size) against `du -sb`. Each reports ours_over_<tool>, the ratio of the mean
// times, and our mean in seconds. Targets: listing under 0.2 s and within 2x of ls; disk usage
// within 1.3x of du.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cmd/files/operations.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void make_file(const fs::path& path, off_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) std::abort();
  ::close(fd);
}

struct Fixture {
  fs::path root;
  Fixture() {
    std::string templ = (fs::temp_directory_path() / "varn-files-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    root = templ;
    fs::create_directories(root / "flat");
    for (int i = 0; i < 50'000; ++i) make_file(root / "flat" / ("Entry-" + std::to_string(i) + ".dat"), i % 4096);
    // 200,000 files: 20 folders of 10 folders of 1,000 files, a little depth as a world has.
    for (int a = 0; a < 20; ++a)
      for (int b = 0; b < 10; ++b) {
        const fs::path dir = root / "tree" / ("region-" + std::to_string(a)) / ("r." + std::to_string(b));
        fs::create_directories(dir);
        for (int c = 0; c < 1000; ++c)
          make_file(dir / ("c." + std::to_string(c) + ".mca"), (a * 7 + b * 13 + c) % 8192);
      }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds_of(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

varn::platform::Sandbox open_box() {
  auto box = varn::platform::Sandbox::open(fixture().root);
  if (!box) std::abort();
  return std::move(box).value();
}

void ListFolderOf50000(benchmark::State& state) {
  auto box = open_box();
  const std::string ls = "ls -f '" + (fixture().root / "flat").native() + "' | wc -l > /dev/null";
  seconds_of(ls);  // both sides read a warm folder
  double ours = 0, theirs = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto entries = varn::desktop::cmd::list_server_folder(box, "flat");
    ours += std::chrono::duration<double>(Clock::now() - start).count();
    if (!entries || entries->size() != 50'000) std::abort();
    state.PauseTiming();
    theirs += seconds_of(ls);
    state.ResumeTiming();
    ++rounds;
  }
  state.counters["ours_s"] = ours / static_cast<double>(rounds);
  state.counters["ls_s"] = theirs / static_cast<double>(rounds);
  state.counters["ours_over_ls"] = ours / theirs;
}
BENCHMARK(ListFolderOf50000)->Unit(benchmark::kMillisecond)->Iterations(10);

void DiskUsageOf200000Files(benchmark::State& state) {
  auto box = open_box();
  const std::string du = "du -sb '" + (fixture().root / "tree").native() + "' > /dev/null";
  seconds_of(du);
  double ours = 0, theirs = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto total = varn::desktop::cmd::measure_folder_size(box, "tree");
    ours += std::chrono::duration<double>(Clock::now() - start).count();
    if (!total || *total == 0) std::abort();
    state.PauseTiming();
    theirs += seconds_of(du);
    state.ResumeTiming();
    ++rounds;
  }
  state.counters["ours_s"] = ours / static_cast<double>(rounds);
  state.counters["du_s"] = theirs / static_cast<double>(rounds);
  state.counters["ours_over_du"] = ours / theirs;
}
BENCHMARK(DiskUsageOf200000Files)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
