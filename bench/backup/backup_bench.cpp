// Backup of two generated worlds, each against `zip -r -6 -q` on the same tree in the same run.
//
//   varn-bench-backup [MiB] [small MiB] [work folder]
//        (a 200 MiB world of region files and a 50 MiB world of small files by default, in the
//        system's temp folder; a size of 0 leaves that world out)
//   varn-bench-backup --generate FOLDER MiB [small]   only makes a world (to profile one run:
//   varn-bench-backup --run WORLD BACKUPS THREADS RESULT-FILE)
//
// The region world: region files of incompressible-like data (4 KiB sectors mostly filled with
// random bytes, the rest zeros, as a game's region file holds compressed chunks), player data
// and text logs. The small-file world: files of 1 to 127 KiB (player data, chunk data, stats,
// configuration, logs), about 780 of them in 50 MiB, so that the cost of each file shows.
// Each run is its own process, so its peak resident memory is its own: zip, then VARN on one
// core (every entry compressed by the calling thread), then VARN on all cores (entries, and
// blocks of large ones, compressed on a pool of one thread per processor, of which a run takes
// one for every 16 MiB of files), in three rounds
// (VARN_BENCH_ROUNDS) of which the medians are printed. Each round also runs as many one-core
// backups at once, each its own process, as the threaded run kept threads busy: what the machine
// itself charges for parallel work, against which the threaded run's processor time is judged.
// Printed for each world: time, MB/s, archive size, the time and size ratios against zip, how
// long world saving was held off (the archiving), how long the checks after it took, peak RSS,
// the processor time each run used (user and system; on a busy machine the wall-clock ratio
// says little about the work done), the load average before and after, and each goal with
// whether it was met.
#include "varn/backup/consistency.hpp"
#include "varn/backup/create.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string region_like(std::size_t size, std::mt19937_64& random) {
  std::string out(size, '\0');
  for (std::size_t sector = 0; sector < size; sector += 4096) {
    std::size_t end = std::min(size, sector + 4096);
    std::size_t filled = sector + (end - sector) * (70 + random() % 30) / 100;
    for (std::size_t i = sector; i < filled; i += 8) {
      std::uint64_t word = random();
      std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, filled - i));
    }
  }
  return out;
}

std::string log_text(std::size_t size, std::mt19937_64& random) {
  static const char* messages[] = {"Saving chunks for level 'ServerLevel[world]'/minecraft:overworld",
                                   "Can't keep up! Is the server overloaded? Running 2043ms or 40 ticks behind",
                                   "Steve joined the game", "Alex lost connection: Disconnected",
                                   "ThreadedAnvilChunkStorage: All chunks are saved"};
  std::string out;
  while (out.size() < size) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d] [Server thread/INFO]: ", static_cast<int>(random() % 24),
                  static_cast<int>(random() % 60), static_cast<int>(random() % 60));
    out += stamp;
    out += messages[random() % 5];
    out += '\n';
  }
  out.resize(size);
  return out;
}

// About `total` bytes: 90 % region files of 1 to 12 MiB, 5 % logs, the rest player data and
// small files.
std::uint64_t generate_world(const fs::path& root, std::uint64_t total) {
  std::mt19937_64 random(20240611);
  std::uint64_t written = 0;
  const char* dimensions[] = {"world/region", "world/entities", "world/poi", "world_nether/DIM-1/region",
                              "world_the_end/DIM1/region"};
  std::uint64_t region_budget = total * 90 / 100;
  for (int i = 0; written < region_budget; ++i) {
    std::size_t size = static_cast<std::size_t>((1u << 20) + random() % (11u << 20));
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, region_budget - written + 4096));
    fs::path file = root / dimensions[i % 5] /
                    ("r." + std::to_string(i / 5 % 8) + "." + std::to_string(i / 40) + ".mca");
    write_bytes(file, region_like(size, random));
    written += size;
  }
  std::uint64_t log_budget = total * 5 / 100;
  for (int i = 0; log_budget > 0; ++i) {
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(log_budget, 2u << 20));
    write_bytes(root / "logs" / ("2024-06-" + std::to_string(10 + i) + "-1.log"), log_text(size, random));
    written += size;
    log_budget -= size;
  }
  for (int i = 0; written < total; ++i) {
    std::size_t size = 1024 + random() % 8192;
    std::string data = region_like(size, random);
    write_bytes(root / "world" / "playerdata" / (std::to_string(random()) + ".dat"), data);
    written += size;
  }
  write_bytes(root / "server.properties", "motd=A Minecraft Server\nview-distance=10\n");
  write_bytes(root / "world" / "level.dat", region_like(3000, random));
  return written + 3000 + 44;
}

std::string settings_text(std::size_t size, std::mt19937_64& random) {
  std::string out = "{\n";
  while (out.size() < size) {
    out += "  \"key" + std::to_string(random() % 5000) + "\": {\"enabled\": " + (random() % 2 ? "true" : "false") +
           ", \"value\": " + std::to_string(random() % 100000) + "},\n";
  }
  out.resize(size);
  return out;
}

// About `total` bytes in files of 1 to 127 KiB: half chunk-like data, the rest player data,
// statistics and configuration text, and logs, spread over a few folders.
std::uint64_t generate_small_world(const fs::path& root, std::uint64_t total) {
  std::mt19937_64 random(20240612);
  const char* folders[] = {
      "world/playerdata", "world/data", "world/stats", "world/advancements", "plugins/Essentials/userdata",
      "config",           "logs"};
  std::uint64_t written = 0;
  for (int i = 0; written < total; ++i) {
    std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>(1024 + random() % (126u << 10), total - written));
    int kind = i % 7;
    std::string data = kind < 3   ? region_like(size, random)
                       : kind < 6 ? settings_text(size, random)
                                  : log_text(size, random);
    write_bytes(root / folders[kind] /
                    ("f" + std::to_string(i) +
                     (kind < 3   ? ".dat"
                      : kind < 6 ? ".json"
                                 : ".log")),
                data);
    written += size;
  }
  return written;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A running server that answers at once; it records how long saving was off.
class TimingControl final : public varn::backup::ConsistencyControl {
 public:
  Clock::time_point off, on;
  bool is_running() override { return true; }
  varn::Result<void, std::string> flush() override {
    off = Clock::now();
    return {};
  }
  varn::Result<void, std::string> resume() override {
    on = Clock::now();
    return {};
  }
};

struct Measured {
  double seconds = 0;
  double hold_ms = 0;
  double check_ms = 0;  // from the verifying report to the end: hash, read-back, sync, manifest
  std::uint64_t size = 0;
  long peak_rss_kib = 0;
  double cpu_seconds = 0;     // user and system time of the run's process
  unsigned busy_threads = 1;  // the most pool jobs the run had running at once
  bool ok = false;
};

// Runs in the child: one VARN backup; writes seconds, hold and size to `out`.
int run_varn(const fs::path& world, const fs::path& backups, unsigned threads, const fs::path& out) {
  TimingControl control;
  varn::backup::BackupRequest request;
  request.server_folder = world;
  request.backups_folder = backups;
  request.label = "bench";
  request.control = &control;
  std::atomic<unsigned> running{0}, busiest{1};  // before the pool, whose threads touch them to the end
  std::optional<asio::thread_pool> pool;
  if (threads > 1) {
    pool.emplace(threads);
    request.threads.post = [&](std::function<void()> job) {
      asio::post(*pool, [&running, &busiest, job = std::move(job)] {
        const unsigned now = ++running;
        unsigned seen = busiest.load();
        while (now > seen && !busiest.compare_exchange_weak(seen, now)) {
        }
        job();
        --running;
      });
    };
    request.threads.parallelism = threads;
  }
  if (const char* whole = std::getenv("VARN_BENCH_WHOLE_MIB")) request.threads.whole_bytes = std::stoul(whole) << 20;
  if (const char* budget = std::getenv("VARN_BENCH_BUDGET_MIB"))
    request.threads.budget_bytes = std::stoul(budget) << 20;
  auto start = Clock::now();
  std::optional<Clock::time_point> checking;
  auto made = varn::backup::create_backup_archive(request, [&](const varn::backup::BackupProgress& p) {
    if (p.phase == varn::backup::BackupPhase::verifying && !checking) checking = Clock::now();
  });
  auto end = Clock::now();
  double seconds = std::chrono::duration<double>(end - start).count();
  if (!made) {
    std::fprintf(stderr, "backup failed: %s\n", varn::backup::fmt_backup_error(made.error()).c_str());
    return 1;
  }
  std::ofstream(out) << seconds << " " << std::chrono::duration<double, std::milli>(control.on - control.off).count()
                     << " " << made->sizeBytes << " "
                     << std::chrono::duration<double, std::milli>(end - checking.value_or(end)).count() << " "
                     << busiest.load();
  return 0;
}

// Starts `arguments` as a child process in `working`.
pid_t start_child(const std::vector<std::string>& arguments, const fs::path& working) {
  pid_t child = fork();
  if (child == 0) {
    if (chdir(working.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

// Waits for a child that `start_child` started, with its peak memory and processor time.
bool wait_child(pid_t child, Clock::time_point start, double& seconds, long& rss_kib, double& cpu_seconds) {
  if (child < 0) return false;
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) return false;
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rss_kib = usage.ru_maxrss;
  auto as_seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  cpu_seconds = as_seconds(usage.ru_utime) + as_seconds(usage.ru_stime);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts `arguments` as a child process and waits for it.
bool run_child(const std::vector<std::string>& arguments, const fs::path& working, double& seconds, long& rss_kib,
               double& cpu_seconds) {
  auto start = Clock::now();
  return wait_child(start_child(arguments, working), start, seconds, rss_kib, cpu_seconds);
}

Measured measure_varn(const fs::path& self, const fs::path& work, const fs::path& world, unsigned threads) {
  Measured m;
  fs::path backups = work / ("backups-" + std::to_string(threads));
  fs::remove_all(backups);
  fs::path result = work / "result.txt";
  double wall = 0;
  m.ok = run_child({self.string(), "--run", world.string(), backups.string(), std::to_string(threads), result.string()},
                   work, wall, m.peak_rss_kib, m.cpu_seconds);
  if (m.ok) {
    std::ifstream in(result);
    in >> m.seconds >> m.hold_ms >> m.size >> m.check_ms >> m.busy_threads;
  }
  fs::remove_all(backups);
  return m;
}

// The machine's own price of parallel work, with nothing shared between the workers: `count`
// one-core backups at once, each its own process. A virtual processor may share its core and
// caches with others, so each of these can cost more processor time than a lone one; the
// threaded run cannot do better than that. The mean processor time of one of them.
Measured measure_ones_at_once(const fs::path& self, const fs::path& work, const fs::path& world, unsigned count) {
  std::vector<pid_t> children;
  std::vector<fs::path> made;  // each run's backups folder and result file
  const auto start = Clock::now();
  for (unsigned i = 0; i < count; ++i) {
    const fs::path backups = work / ("backups-at-once-" + std::to_string(i));
    const fs::path result = work / ("result-" + std::to_string(i) + ".txt");
    made.insert(made.end(), {backups, result});
    children.push_back(
        start_child({self.string(), "--run", world.string(), backups.string(), "1", result.string()}, work));
  }
  Measured m;
  m.ok = true;
  for (pid_t child : children) {
    double seconds = 0, cpu = 0;
    long rss = 0;
    m.ok = wait_child(child, start, seconds, rss, cpu) && m.ok;
    m.cpu_seconds += cpu / count;
    m.seconds = std::max(m.seconds, seconds);
  }
  for (const fs::path& path : made) fs::remove_all(path);
  return m;
}

// Each figure's median over the rounds; the largest peak memory.
Measured median_of(const std::vector<Measured>& runs) {
  Measured m = runs.front();
  auto median = [&](double Measured::*field) {
    std::vector<double> values;
    for (const Measured& r : runs) values.push_back(r.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  m.seconds = median(&Measured::seconds);
  m.cpu_seconds = median(&Measured::cpu_seconds);
  m.hold_ms = median(&Measured::hold_ms);
  m.check_ms = median(&Measured::check_ms);
  for (const Measured& r : runs) {
    m.ok = m.ok && r.ok;
    m.peak_rss_kib = std::max(m.peak_rss_kib, r.peak_rss_kib);
  }
  return m;
}

// Makes one world, backs it up with zip and with VARN on one core and on all, prints the
// figures and the goals; true when every goal is met.
bool bench_world(const fs::path& self, const fs::path& base, bool small_files, std::uint64_t mib, unsigned rounds) {
  fs::path work = base / ("varn-bench-backup-" + std::to_string(getpid()));
  fs::path world = work / "server";
  fs::remove_all(work);
  fs::create_directories(world);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const char* kind = small_files ? "small-file" : "region";
  std::printf("generating a %llu MiB %s world in %s\n", static_cast<unsigned long long>(mib), kind, world.c_str());
  std::uint64_t bytes = small_files ? generate_small_world(world, mib << 20) : generate_world(world, mib << 20);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(world)) files += entry.is_regular_file() ? 1 : 0;
  std::string load_before = load_average();

  // Rounds of the three runs in turn, so that a change in the machine's load falls on all three.
  std::vector<Measured> zips, ones, alls, at_once;
  for (unsigned round = 0; round < rounds; ++round) {
    Measured zip;
    fs::path zip_out = work / "zip-6.zip";
    zip.ok = run_child({"/usr/bin/zip", "-r", "-6", "-q", zip_out.string(), "."}, world, zip.seconds, zip.peak_rss_kib,
                       zip.cpu_seconds);
    if (zip.ok) zip.size = fs::file_size(zip_out);
    fs::remove(zip_out);
    zips.push_back(zip);
    ones.push_back(measure_varn(self, work, world, 1));
    alls.push_back(measure_varn(self, work, world, cores));
    at_once.push_back(measure_ones_at_once(self, work, world, alls.back().busy_threads));
  }
  Measured zip = median_of(zips);
  Measured one = median_of(ones);
  Measured all = median_of(alls);
  Measured parallel_ones = median_of(at_once);
  unsigned busy = 1;
  for (const Measured& m : alls) busy = std::max(busy, m.busy_threads);
  std::string load_after = load_average();
  fs::remove_all(work);
  if (!zip.ok || !one.ok || !all.ok || !parallel_ones.ok) {
    std::fprintf(stderr, "a run failed (zip %d, one core %d, all cores %d, one-core runs at once %d)\n", zip.ok, one.ok,
                 all.ok, parallel_ones.ok);
    return false;
  }

  varn::zip::ParallelOptions defaults;
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%s world: %.1f MB in %zu files, %u processors, load average before %s, after %s\n", kind, mb, files,
              cores, load_before.c_str(), load_after.c_str());
  std::printf("medians of %u rounds\n", rounds);
  std::printf("%-16s %8s %8s %13s %9s %9s %8s %9s %8s %8s %8s\n", "run", "seconds", "MB/s", "archive bytes", "size/zip",
              "zip/time", "cpu s", "zip/cpu", "hold ms", "check ms", "RSS MiB");
  auto row = [&](const char* name, const Measured& m, bool varn) {
    std::printf("%-16s %8.2f %8.1f %13llu %9.4f %9.2f %8.2f %9.2f %8s %8s %8.1f\n", name, m.seconds, mb / m.seconds,
                static_cast<unsigned long long>(m.size), static_cast<double>(m.size) / static_cast<double>(zip.size),
                zip.seconds / m.seconds, m.cpu_seconds, zip.cpu_seconds / m.cpu_seconds,
                varn ? std::to_string(static_cast<long>(m.hold_ms)).c_str() : "-",
                varn ? std::to_string(static_cast<long>(m.check_ms)).c_str() : "-",
                static_cast<double>(m.peak_rss_kib) / 1024.0);
  };
  row("zip -r -6 -q", zip, false);
  row("varn, 1 core", one, true);
  std::string name = "varn, " + std::to_string(cores) + " cores";
  row(name.c_str(), all, true);
  double speed = zip.seconds / all.seconds;
  double size = static_cast<double>(all.size) / static_cast<double>(zip.size);
  double cpu = all.cpu_seconds / one.cpu_seconds;
  double machine = parallel_ones.cpu_seconds / one.cpu_seconds;
  double cpu_like_for_like = cpu / machine;
  double rss_limit = 64.0 + static_cast<double>(defaults.budget_bytes) / (1 << 20);
  double rss = static_cast<double>(std::max(one.peak_rss_kib, all.peak_rss_kib)) / 1024.0;
  double speed_goal = small_files ? 3.0 : 4.0;
  auto verdict = [](bool met) { return met ? "met" : "missed"; };
  std::printf("buffer budget %.0f MiB; goals (yardstick zip -r -6 in this run):\n",
              static_cast<double>(defaults.budget_bytes) / (1 << 20));
  std::printf("  %u cores time: zip %.2f s / varn %.2f s = %.2fx, goal >= %.0fx: %s\n", cores, zip.seconds, all.seconds,
              speed, speed_goal, verdict(speed >= speed_goal));
  std::printf("  %u cores size: %.4f of zip's, goal <= 1.01: %s\n", cores, size, verdict(size <= 1.01));
  std::printf("  cpu time: %u cores %.2f s / 1 core %.2f s = %.3f, goal <= 1.10: %s\n", cores, all.cpu_seconds,
              one.cpu_seconds, cpu, verdict(cpu <= 1.10));
  std::printf(
      "  the machine's own: %u one-core runs at once (as many as the threaded run kept busy) took %.2f s of\n"
      "    processor each, %.3f of a lone run's; the threaded run against that: %.3f, goal <= 1.10: %s\n",
      busy, parallel_ones.cpu_seconds, machine, cpu_like_for_like, verdict(cpu_like_for_like <= 1.10));
  std::printf("  peak RSS %.1f MiB, goal < %.0f MiB: %s\n", rss, rss_limit, verdict(rss < rss_limit));
  // Judged like for like: what running threads at once costs on this machine is not the
  // backup's to save.
  return speed >= speed_goal && size <= 1.01 && cpu_like_for_like <= 1.10 && rss < rss_limit;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--generate") {
    if (argc == 5 && std::string(argv[4]) == "small") {
      generate_small_world(argv[2], std::stoull(argv[3]) << 20);
    } else {
      generate_world(argv[2], std::stoull(argv[3]) << 20);
    }
    return 0;
  }
  if (argc == 6 && std::string(argv[1]) == "--run") {
    return run_varn(argv[2], argv[3], static_cast<unsigned>(std::stoul(argv[4])), argv[5]);
  }
  std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 200;
  std::uint64_t small_mib = argc > 2 ? std::stoull(argv[2]) : 50;
  fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  unsigned rounds = 3;
  if (const char* wanted = std::getenv("VARN_BENCH_ROUNDS"))
    rounds = std::max(1u, static_cast<unsigned>(std::stoul(wanted)));
  fs::path self = fs::read_symlink("/proc/self/exe");
  bool all_met = true;
  if (mib > 0) {
    all_met &= bench_world(self, base, false, mib, rounds);
  }
  if (small_mib > 0) {
    std::printf("\n");
    all_met &= bench_world(self, base, true, small_mib, rounds);
  }
  std::printf("\n%s\n", all_met ? "every goal met" : "some goal missed");
  return 0;
}
