// A 64 MiB server-jar download over loopback HTTPS through download_verified:
// throughput, and how much the process's resident memory grows while it runs
// (it must stay flat: one 64 KiB buffer, the digest taken as the bytes pass).
// The yardstick is the same file fetched by the curl program and then hashed by
// `openssl dgst -sha256` (faster than sha256sum), run right after each of ours so that
// each pair sees the same machine load; ours_over_yardstick is the median of the pairs'
// ratios, with the lowest and highest beside it.
#include "varn/https_peer/peer.hpp"
#include "varn/provision/download.hpp"
#include "varn/test_support/temp_folder.hpp"
#include "varn/test_support/window_processes.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace varn;

constexpr std::uint64_t kSize = 64ull * 1024 * 1024;

long rss_kib() { return test_support::status_kb(::getpid(), "VmRSS:"); }

struct Fixture {
  https_peer::Peer peer;
  std::string digest = https_peer::pattern_sha256_hex(kSize);
  test_support::TempFolder folder{"varn-download-bench"};
  const fs::path& dir = folder.path();

  Fixture() { peer.route("/big.jar", https_peer::Reply::pattern(kSize)); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void DownloadVerified64MiB(benchmark::State& state) {
  Fixture& f = fixture();
  provision::Services services = provision::default_services();
  services.http.ca_file = f.peer.ca_file();
  provision::ServerDownload download;
  download.url = f.peer.url("/big.jar");
  download.file_name = "big.jar";
  download.checksum = {provision::Checksum::Kind::Sha256, f.digest};
  download.source = provision::ServerSource::Paper;

  // One small download first, so that one-time set-up of the TLS library is not counted as growth.
  f.peer.route("/small.jar", https_peer::Reply::text("x"));
  provision::ServerDownload small = download;
  small.url = f.peer.url("/small.jar");
  small.file_name = "small.jar";
  small.checksum.text = https_peer::sha256_hex("x");
  provision::download_verified(services, small, f.dir, {});

  const fs::path out = f.dir / "curl.jar";
  const std::string yardstick = "curl -s --noproxy '*' --cacert '" + f.peer.ca_file().string() + "' -o '" +
                                out.string() + "' '" + f.peer.url("/big.jar") + "' && openssl dgst -sha256 '" +
                                out.string() + "' > /dev/null";
  long growth = 0;
  double total = 0, theirs_total = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    long before = rss_kib(), peak = before;
    std::uint64_t calls = 0;
    auto start = std::chrono::steady_clock::now();
    provision::download_verified(services, download, f.dir, [&](std::uint64_t, std::optional<std::uint64_t>) {
      if (++calls % 64 == 0) peak = std::max(peak, rss_kib());
    });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
    growth = std::max(growth, std::max(peak, rss_kib()) - before);

    auto theirs_start = std::chrono::steady_clock::now();
    if (std::system(yardstick.c_str()) != 0) {
      state.SkipWithError("curl or openssl failed");
      return;
    }
    double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - theirs_start).count();
    theirs_total += theirs;
    ratios.push_back(seconds / theirs);
  }
  std::sort(ratios.begin(), ratios.end());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["rss_growth_kib"] = static_cast<double>(growth);
  state.counters["rss_kib"] = static_cast<double>(rss_kib());
  state.counters["yardstick_ms"] = 1000 * theirs_total / static_cast<double>(state.iterations());
  state.counters["ours_over_yardstick"] = ratios[ratios.size() / 2];
  state.counters["ours_over_yardstick_min"] = ratios.front();
  state.counters["ours_over_yardstick_max"] = ratios.back();
}
BENCHMARK(DownloadVerified64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
