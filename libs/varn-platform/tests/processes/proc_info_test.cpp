#include "varn/platform/proc_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "varn/platform/process.hpp"

namespace fs = std::filesystem;
using namespace varn::platform;

namespace {
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}
}  // namespace

TEST(ProcessTable, ListsEveryProcessWithItsExecutableAndStartTime) {
  auto before = now_ms();
  auto child = spawn_process({"/bin/sleep", {"1000"}, {}});
  auto table = list_processes();
  auto find = [&](std::uint32_t pid) {
    return std::find_if(table.begin(), table.end(), [&](const ProcessInfo& p) { return p.pid == pid; });
  };

  auto self = find(static_cast<std::uint32_t>(::getpid()));
  ASSERT_NE(self, table.end());
  EXPECT_EQ(self->exe, fs::read_symlink("/proc/self/exe"));

  auto sleeper = find(child->id());
  ASSERT_NE(sleeper, table.end());
  EXPECT_EQ(sleeper->exe, fs::canonical("/bin/sleep"));
  ASSERT_TRUE(sleeper->started_ms);
  // The boot time is given in whole seconds, so allow a little either way.
  EXPECT_LE(before, *sleeper->started_ms + 2000);
  EXPECT_LE(*sleeper->started_ms, now_ms() + 2000);

  auto single = read_process(child->id());
  ASSERT_TRUE(single);
  EXPECT_EQ(single->exe, sleeper->exe);
  EXPECT_EQ(single->started_ms, sleeper->started_ms);
}

TEST(ProcessTable, GivesNothingForAProcessThatHasBeenReaped) {
  auto child = spawn_process({"/bin/true", {}, {}});
  auto pid = child->id();
  child->wait();
  child.reset();
  EXPECT_FALSE(read_process(pid));
  EXPECT_FALSE(read_process(0));
}

TEST(ProcessProbe, MeasuresProcessorUseAndResidentMemoryUntilTheProcessExits) {
  auto busy = spawn_process({"/bin/sh", {"-c", "while :; do :; done"}, {}});
  auto idle = spawn_process({"/bin/sleep", {"1000"}, {}});
  ProcessProbe busy_probe(busy->id()), idle_probe(idle->id());
  ASSERT_TRUE(busy_probe.refresh());
  ASSERT_TRUE(idle_probe.refresh());
  EXPECT_TRUE(std::isnan(busy_probe.cpu_percent()));  // nothing to compare with yet
  // Under load the busy loop may get next to no processor time in one short window, so
  // measure window after window until the scheduler has given it some (or a generous
  // limit passes); every check below is on the last window.
  // The first window may still hold the sleeping process's own start-up (a couple of clock
  // ticks on a loaded machine), so at least two are measured.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int windows = 0;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(busy_probe.refresh());
    ASSERT_TRUE(idle_probe.refresh());
    ++windows;
  } while ((windows < 2 || busy_probe.cpu_percent() <= 2.0f) && std::chrono::steady_clock::now() < give_up);
  // A busy loop uses a share of one processor (how much depends on the machine's load),
  // a sleeping process next to nothing; neither more than one processor.
  EXPECT_GT(busy_probe.cpu_percent(), 2.0f);
  EXPECT_LT(idle_probe.cpu_percent(), 2.0f);
  EXPECT_LT(busy_probe.cpu_percent(), 150.0f);
  EXPECT_GT(busy_probe.memory_bytes(), 0u);

  busy->terminate();
  busy->wait();  // a zombie now: exited, not yet reaped
  EXPECT_FALSE(busy_probe.refresh());
  EXPECT_FALSE(busy_probe.present());
}

TEST(SystemInfo, ReportsProcessorsAndMemory) {
  EXPECT_EQ(logical_processor_count(), std::thread::hardware_concurrency());
  auto memory = system_memory();
  ASSERT_TRUE(memory);
  EXPECT_GT(memory->total_bytes, 0u);
  EXPECT_GT(memory->available_bytes, 0u);
  EXPECT_LE(memory->available_bytes, memory->total_bytes);
}
