// A stand-in server for the console-flood benchmark: started in place of java, it prints
// the ready line and then, for each "flood <id> <rate> <count>" on its standard input,
// <count> console lines at <rate> lines a second (0: as fast as it can), through a 1 MiB
// output buffer flushed once per millisecond of pacing (or when full), and then writes the
// moment its last line left (CLOCK_MONOTONIC, ns) to flood-<id>.done in its working
// folder. "stop" ends it.
//
//   line-writer --yardstick <rate> <count>   the same lines once, then exit (for `| wc -l`)
#include <stdio.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

void flood(long id, long rate, long count) {
  const auto start = Clock::now();
  long written = 0;
  while (written < count) {
    long due = count;
    if (rate > 0) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      due = std::min(count, static_cast<long>(elapsed * static_cast<double>(rate)) + 1);
    }
    for (; written < due; ++written) {
      std::printf("[12:00:01] [Server thread/INFO]: flood %ld line %ld of %ld\n", id, written, count);
    }
    if (rate > 0) {
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  static char buffer[1 << 20];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  std::printf("[12:00:00] [Server thread/INFO]: Done (1.000s)! For help, type \"help\"\n");
  std::fflush(stdout);
  if (argc == 4 && std::strcmp(argv[1], "--yardstick") == 0) {
    flood(0, std::atol(argv[2]), std::atol(argv[3]));
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stop") break;
    long id = 0, rate = 0, count = 0;
    if (std::sscanf(line.c_str(), "flood %ld %ld %ld", &id, &rate, &count) == 3) {
      flood(id, rate, count);
      // When the last line left: the benchmark measures how long it takes to show from here.
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      FILE* done = std::fopen(("flood-" + std::to_string(id) + ".done").c_str(), "w");
      if (done) {
        std::fprintf(done, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fclose(done);
      }
    }
  }
  std::printf("[12:00:09] [Server thread/INFO]: Stopping server\n");
  return 0;
}
