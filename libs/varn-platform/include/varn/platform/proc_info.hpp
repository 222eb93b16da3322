// System and process information: processor count, memory, the process table with
// each process's executable and start time, and the resource figures of one process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

namespace varn::platform {

// Logical processors online; 0 when the system does not say.
unsigned logical_processor_count();

struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// Physical memory of the machine; empty when it cannot be read.
std::optional<MemoryInfo> system_memory();

struct ProcessInfo {
  std::uint32_t pid = 0;
  // The executable as the system gives it; empty when it cannot be read
  // (kernel threads, or no permission).
  std::optional<std::filesystem::path> exe;
  // When the process started, milliseconds since the Unix epoch (to about a second).
  std::optional<std::uint64_t> started_ms;
};

// A fresh snapshot of every process on the machine. Processes that vanish while the
// table is read are left out.
std::vector<ProcessInfo> list_processes();
// One entry of the table; empty when no such process exists.
std::optional<ProcessInfo> read_process(std::uint32_t pid);

// Resource figures of one process, refreshed on demand.
class ProcessProbe {
 public:
  explicit ProcessProbe(std::uint32_t pid) : pid_(pid) {}

  // Re-reads the figures. False once the process has exited (a zombie counts as
  // exited) or its id passed to another process; it then stays false.
  bool refresh();
  bool present() const noexcept { return present_; }

  // Processor use since the previous refresh as a percentage of one logical
  // processor (can exceed 100 on several cores); NaN before two refreshes.
  float cpu_percent() const noexcept { return cpu_percent_; }
  // Resident memory in bytes, as of the last refresh.
  std::uint64_t memory_bytes() const noexcept { return memory_bytes_; }

 private:
  std::uint32_t pid_;
  bool present_ = true;
  bool sampled_ = false;
  std::uint64_t start_ticks_ = 0;
  std::uint64_t cpu_ticks_ = 0;
  std::int64_t sampled_ns_ = 0;
  float cpu_percent_ = std::numeric_limits<float>::quiet_NaN();
  std::uint64_t memory_bytes_ = 0;
};

}  // namespace varn::platform
