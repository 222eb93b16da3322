// Restore of a generated world of many small files, against `unzip -q` + `sync -f` of the same
// archive into an empty folder in the same run; and the peak memory of verifying and restoring an
// archive of very many entries.
//
//   varn-bench-restore [MB] [files] [entries] [work folder] [rounds]
//       (130 MB in 20,000 files, 300,000 entries, in the system's temp folder, 3 rounds; 0 rounds
//       measures only the memory of the many-entries runs)
//
// A restore first takes its safety snapshot, a backup of the same folder: the backup alone is
// measured too, and the goal is restore − backup ≤ 1.5 × the yardstick. Each round measures the
// three side by side; the medians of the rounds are judged. The restore's time ends with its
// answer: the replaced items are deleted afterwards, as the application does (printed apart).
// Each VARN run is its own process, so its peak resident memory is its own; the goal for the
// many-entries runs is ≤ 128 MiB whatever the number of entries, also for a restore into a
// folder that already holds as many files (its snapshot then archives them all): entries spread
// over folders of 1,000, all in one folder, and all in one folder with 2 KiB each. Printed:
// seconds, peak RSS, the processor time each run used, the ratio, and the load average before
// and after.
#include "varn/backup/check.hpp"
#include "varn/backup/consistency.hpp"
#include "varn/backup/create.hpp"
#include "varn/backup/folder.hpp"
#include "varn/backup/restore.hpp"
#include "varn/platform/folder.hpp"
#include "varn/platform/heap.hpp"
#include "varn/platform/safe_write.hpp"
#include "varn/zip/writer.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Like a game's small files: mostly random bytes, the rest zeros.
std::string filled(std::size_t size, std::mt19937_64& random) {
  std::string out(size, '\0');
  std::size_t random_part = size * (60 + random() % 40) / 100;
  for (std::size_t i = 0; i < random_part; i += 8) {
    std::uint64_t word = random();
    std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, random_part - i));
  }
  return out;
}

// `files` files of about `total` bytes in all, 500 to a folder.
void generate_world(const fs::path& root, std::uint64_t total, std::uint64_t files) {
  std::mt19937_64 random(20240611);
  std::uint64_t mean = total / files;
  for (std::uint64_t i = 0; i < files; ++i) {
    std::size_t size = static_cast<std::size_t>(mean / 4 + random() % (mean * 3 / 2 + 1));
    write_bytes(root / "world" / ("data-" + std::to_string(i / 500)) / (std::to_string(i) + ".dat"),
                filled(size, random));
  }
  write_bytes(root / "server.properties", "motd=A Minecraft Server\n");
}

// The shapes of archive whose peak memory is measured: many entries, spread over folders or
// all in one folder, empty or of a few KiB each.
struct ManyEntries {
  std::uint64_t entries = 0;
  std::uint64_t per_folder = 0;  // 0: all in one folder
  std::size_t file_size = 0;
  std::string name() const {
    std::string out = std::to_string(entries) + (file_size ? " files of " + std::to_string(file_size / 1024) + " KiB"
                                                           : std::string(" empty files"));
    return out + (per_folder ? ", " + std::to_string(per_folder) + " a folder" : std::string(", one folder"));
  }
};

// An archive of that shape with a manifest that matches it, as a backup in `backups`.
bool plant_many_entries(const fs::path& backups, const ManyEntries& shape) {
  fs::create_directories(backups);
  fs::path archive = backups / "backup-1-000.zip";
  auto folder = varn::platform::Folder::open(backups);
  if (!folder) return false;
  auto file = varn::platform::PendingFile::create(*folder, archive.filename().string());
  if (!file) return false;
  std::mt19937_64 random(20240612);
  {
    varn::zip::PendingFileOutput output(*file);
    varn::zip::Writer writer(output);
    for (std::uint64_t i = 0; i < shape.entries; ++i) {
      std::string name = shape.per_folder ? "world/f" + std::to_string(i / shape.per_folder) + "/" : "world/";
      name += std::to_string(i) + ".dat";
      if (!writer.add(name, filled(shape.file_size, random))) return false;
    }
    if (!writer.finish()) return false;
  }
  if (!file->commit()) return false;
  varn::backup::Backup backup;
  backup.schema = varn::backup::BACKUP_SCHEMA_VERSION;
  backup.id = "backup-1-000";
  backup.label = "many entries";
  backup.createdMs = 1000;
  backup.sizeBytes = fs::file_size(archive);
  backup.fileCount = shape.entries;
  backup.uncompressedBytes = shape.entries * shape.file_size;
  backup.sha256 = varn::backup::hash_file_sha256(archive).value();
  backup.serverId = "bench";
  backup.serverName = "bench";
  backup.varnVersion = "bench";
  auto text = varn::backup::write_manifest(backup);
  if (!text) return false;
  write_bytes(backups / "backup-1-000.json", text.value());
  return true;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Pool {
  std::optional<asio::thread_pool> pool;
  varn::zip::ParallelOptions threads;
  explicit Pool(unsigned count) {
    pool.emplace(count);
    threads.post = [this](std::function<void()> job) { asio::post(*pool, std::move(job)); };
    threads.parallelism = count;
  }
};

// Child runs; each prints its seconds into `out`.
int run_backup(const fs::path& server, const fs::path& backups, unsigned threads, const fs::path& out) {
  Pool pool(threads);
  varn::backup::NoServerControl control;
  varn::backup::BackupRequest request;
  request.server_folder = server;
  request.backups_folder = backups;
  request.label = "bench";
  request.control = &control;
  request.threads = pool.threads;
  auto start = Clock::now();
  auto made = varn::backup::create_backup_archive(request, nullptr);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!made) {
    std::fprintf(stderr, "backup failed: %s\n", varn::backup::fmt_backup_error(made.error()).c_str());
    return 1;
  }
  std::ofstream(out) << seconds << " " << made->id;
  return 0;
}

int run_restore(const fs::path& server, const fs::path& backups, const std::string& id, unsigned threads,
                const fs::path& out) {
  Pool pool(threads);
  auto backup = varn::backup::find_backup(backups, id);
  if (!backup) return 1;
  varn::backup::NoServerControl control;
  varn::backup::RestoreOptions options;
  options.threads = pool.threads;
  // As the application does: the replaced items are deleted after the answer.
  std::function<void()> discard;
  options.discard_later = [&](std::function<void()> work) { discard = std::move(work); };
  auto start = Clock::now();
  // When each step began, printed after the run.
  std::vector<std::pair<varn::backup::RestoreStep, double>> steps;
  auto progress = [&](varn::backup::RestoreStep step, const varn::backup::BackupProgress&) {
    if (steps.empty() || steps.back().first != step) {
      steps.emplace_back(step, std::chrono::duration<double>(Clock::now() - start).count());
    }
  };
  auto restored = varn::backup::restore_from_backup(server, backups, backup.value(),
                                                    {"bench", "bench", "bench", {}, {}}, control, progress, options);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::string timeline = "  steps began at:";
  for (const auto& [step, at] : steps) {
    timeline += " " + std::string(varn::backup::restore_step_wire_name(step)) + " " + std::to_string(at).substr(0, 5);
  }
  double discarding = 0;
  if (discard) {
    auto begun = Clock::now();
    discard();
    discarding = std::chrono::duration<double>(Clock::now() - begun).count();
  }
  std::fprintf(stderr, "%s; ended %.2f s; the replaced items deleted afterwards in %.2f s\n", timeline.c_str(), seconds,
               discarding);
  if (!restored) {
    std::fprintf(stderr, "restore failed: %s\n", varn::backup::fmt_backup_error(restored.error().error).c_str());
    return 1;
  }
  std::ofstream(out) << seconds;
  return 0;
}

int run_verify(const fs::path& backups, const std::string& id, unsigned threads, const fs::path& out) {
  Pool pool(threads);
  auto backup = varn::backup::find_backup(backups, id);
  if (!backup) return 1;
  auto start = Clock::now();
  auto verified = varn::backup::verify_backup_archive(backup.value(), pool.threads);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!verified) {
    std::fprintf(stderr, "verify failed: %s\n", varn::backup::fmt_backup_error(verified.error()).c_str());
    return 1;
  }
  std::ofstream(out) << seconds;
  return 0;
}

struct Measured {
  double seconds = 0;  // as the run measured itself (the yardstick: the child's wall time)
  long peak_rss_kib = 0;
  double cpu_seconds = 0;
  bool ok = false;
};

Measured run_child(const std::vector<std::string>& arguments, const fs::path& result = {}) {
  Measured m;
  auto start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) return m;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.peak_rss_kib = usage.ru_maxrss;
  auto as_seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  m.cpu_seconds = as_seconds(usage.ru_utime) + as_seconds(usage.ru_stime);
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (m.ok && !result.empty()) std::ifstream(result) >> m.seconds;
  return m;
}

std::string backup_id_in(const fs::path& result) {
  std::ifstream in(result);
  double seconds = 0;
  std::string id;
  in >> seconds >> id;
  return id;
}

void row(const char* name, const Measured& m) {
  std::printf("%-44s %8.2f %8.2f %9.1f\n", name, m.seconds, m.cpu_seconds, static_cast<double>(m.peak_rss_kib) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  varn::platform::tune_heap();  // as the application sets it
  if (argc == 6 && std::string(argv[1]) == "--backup") {
    return run_backup(argv[2], argv[3], static_cast<unsigned>(std::stoul(argv[4])), argv[5]);
  }
  if (argc == 7 && std::string(argv[1]) == "--restore") {
    return run_restore(argv[2], argv[3], argv[4], static_cast<unsigned>(std::stoul(argv[5])), argv[6]);
  }
  if (argc == 6 && std::string(argv[1]) == "--verify") {
    return run_verify(argv[2], argv[3], static_cast<unsigned>(std::stoul(argv[4])), argv[5]);
  }
  std::uint64_t mb = argc > 1 ? std::stoull(argv[1]) : 130;
  std::uint64_t files = argc > 2 ? std::stoull(argv[2]) : 20'000;
  std::uint64_t entries = argc > 3 ? std::stoull(argv[3]) : 300'000;
  fs::path base = argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path();
  int rounds = argc > 5 ? std::max(0, std::stoi(argv[5])) : 3;
  fs::path work = base / ("varn-bench-restore-" + std::to_string(getpid()));
  fs::path self = fs::read_symlink("/proc/self/exe");
  std::string cores = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  fs::path result = work / "result.txt";
  fs::create_directories(work);
  std::string load_before = load_average();

  struct Round {
    Measured backup, yardstick, restore;
    double ratio() const { return (restore.seconds - backup.seconds) / yardstick.seconds; }
  };
  std::vector<Round> measured;
  bool rounds_ok = true;
  if (rounds > 0) {
    fs::path server = work / "server";
    fs::path backups = server / "backups";
    std::printf("generating %llu MB in %llu files in %s\n", static_cast<unsigned long long>(mb),
                static_cast<unsigned long long>(files), server.c_str());
    generate_world(server, mb * 1'000'000, files);
    for (int r = 0; r < rounds; ++r) {
      Round round;
      round.backup = run_child({self, "--backup", server, backups, cores, result}, result);
      std::string id = backup_id_in(result);
      fs::path archive = backups / (id + ".zip");
      fs::path unzipped = work / "unzipped";
      fs::create_directories(unzipped);
      Measured unzip = run_child({"/usr/bin/unzip", "-q", archive, "-d", unzipped});
      Measured sync = run_child({"/usr/bin/sync", "-f", unzipped});
      round.yardstick = Measured{unzip.seconds + sync.seconds, std::max(unzip.peak_rss_kib, sync.peak_rss_kib),
                                 unzip.cpu_seconds + sync.cpu_seconds, unzip.ok && sync.ok};
      fs::remove_all(unzipped);
      // The restore finds the world as the backup left it: its snapshot is a backup of as much.
      round.restore = run_child({self, "--restore", server, backups, id, cores, result}, result);
      rounds_ok = rounds_ok && round.backup.ok && round.yardstick.ok && round.restore.ok;
      std::fprintf(stderr, "round %d: backup %.2f s, unzip+sync %.2f s, restore %.2f s: %.2fx; load %s\n", r + 1,
                   round.backup.seconds, round.yardstick.seconds, round.restore.seconds, round.ratio(),
                   load_average().c_str());
      measured.push_back(round);
    }
    fs::remove_all(server);
  }

  // Each shape restored into an empty folder, then again into the folder now holding as many
  // files, whose snapshot is then a backup of them all.
  const std::vector<ManyEntries> shapes = {
      {entries, 1000, 0},
      {entries, 0, 0},
      {entries, 0, 2048},
  };
  struct ManyRuns {
    ManyEntries shape;
    Measured verify, restore, again;
    bool ok() const { return verify.ok && restore.ok && again.ok; }
  };
  std::vector<ManyRuns> many_runs;
  bool many_ok = true;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    ManyRuns runs{shapes[i], {}, {}, {}};
    fs::path many = work / ("many-" + std::to_string(i));
    bool planted = plant_many_entries(many / "backups", runs.shape);
    if (planted) {
      runs.verify = run_child({self, "--verify", many / "backups", "backup-1-000", cores, result}, result);
      runs.restore = run_child({self, "--restore", many, many / "backups", "backup-1-000", cores, result}, result);
      runs.again = run_child({self, "--restore", many, many / "backups", "backup-1-000", cores, result}, result);
    }
    std::fprintf(stderr, "%s: verify %.1f MiB, restore %.1f MiB, again %.1f MiB\n", runs.shape.name().c_str(),
                 static_cast<double>(runs.verify.peak_rss_kib) / 1024,
                 static_cast<double>(runs.restore.peak_rss_kib) / 1024,
                 static_cast<double>(runs.again.peak_rss_kib) / 1024);
    many_ok = many_ok && planted && runs.ok();
    many_runs.push_back(runs);
    fs::remove_all(many);
  }
  std::string load_after = load_average();
  fs::remove_all(work);
  if (!rounds_ok || !many_ok) {
    std::fprintf(stderr, "a run failed (rounds %d, many entries %d)\n", rounds_ok, many_ok);
    return 1;
  }

  std::printf("%s processors, load average before %s, after %s\n", cores.c_str(), load_before.c_str(),
              load_after.c_str());
  std::printf("%-44s %8s %8s %9s\n", "run", "seconds", "cpu s", "RSS MiB");
  if (!measured.empty()) {
    auto median = [&](auto pick) {
      std::vector<Measured> values;
      for (const Round& round : measured) values.push_back(pick(round));
      std::sort(values.begin(), values.end(),
                [](const Measured& a, const Measured& b) { return a.seconds < b.seconds; });
      return values[values.size() / 2];
    };
    Measured backup = median([](const Round& r) { return r.backup; });
    Measured yardstick = median([](const Round& r) { return r.yardstick; });
    Measured restore = median([](const Round& r) { return r.restore; });
    std::vector<double> ratios;
    for (const Round& round : measured) ratios.push_back(round.ratio());
    std::sort(ratios.begin(), ratios.end());
    std::printf("medians of %d rounds:\n", rounds);
    row("create_backup (the snapshot alone)", backup);
    row("unzip -q + sync -f", yardstick);
    row("restore_backup", restore);
    double beyond = restore.seconds - backup.seconds;
    double ratio = ratios[ratios.size() / 2];
    std::printf(
        "restore - backup = %.2f s: %.2fx the yardstick; median of the rounds' ratios %.2fx (goal <= 1.5x: %s)\n",
        beyond, beyond / yardstick.seconds, ratio, ratio <= 1.5 ? "met" : "missed");
  }
  long peak = 0;
  for (const ManyRuns& runs : many_runs) {
    std::printf("%s:\n", runs.shape.name().c_str());
    row("  verify", runs.verify);
    row("  restore into an empty folder", runs.restore);
    row("  again, into the folder holding them", runs.again);
    peak = std::max({peak, runs.verify.peak_rss_kib, runs.restore.peak_rss_kib, runs.again.peak_rss_kib});
  }
  std::printf("peak RSS %.1f MiB against the goal of <= 128 MiB whatever the number of entries: %s\n",
              static_cast<double>(peak) / 1024, peak <= 128 * 1024 ? "met" : "missed");
  return 0;
}
