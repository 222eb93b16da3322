// What became of a server process recorded by an earlier run of the program: gone, still
// that server, or its id now taken by some other program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "varn/platform/paths.hpp"
#include "varn/platform/process.hpp"

namespace varn::supervisor {

struct ProcessGone {
  bool operator==(const ProcessGone&) const = default;
};
struct StillRunning {
  std::uint32_t pid = 0;
  // The very process that was checked, for a later forced stop: its signals cannot
  // reach another process should the id pass on meanwhile.
  std::optional<platform::ProcessHandle> process;
  // Equal answers name the same id; the handle is not compared.
  bool operator==(const StillRunning& other) const { return pid == other.pid; }
};
struct PidReused {
  std::uint32_t pid = 0;
  std::optional<std::string> running;  // the executable as the process table gives it
  bool operator==(const PidReused&) const = default;
};
using ProcessCheck = std::variant<ProcessGone, StillRunning, PidReused>;

// "ProcessGone", "StillRunning { pid: 1234 }", "PidReused { pid: 1234, running: None }"
// or with Some("<path>"), the path quoted and escaped.
std::string process_check_text(const ProcessCheck& check);

// How long after the recorded start the process table may place the process's own start
// for it to count as the same process.
inline constexpr std::uint64_t START_TIME_TOLERANCE_MS = 5000;

// Blocking: reads the whole process table. A process counts as still running only when
// its id, its start time (within the tolerance) and its executable all match. Never
// signals or changes a process.
ProcessCheck check_recorded_process(std::uint32_t pid, std::uint64_t started_ms, const std::filesystem::path& java_exe);

// The same for a record with `pid`, `started_ms` and `java_exe` (the settings' RunRecord).
template <class Record>
ProcessCheck check_recorded_process(const Record& record) {
  return check_recorded_process(record.pid, record.started_ms, record.java_exe);
}

// The comparison form of a path. Where file names fold case (Windows), backslashes become
// slashes, the extended-length prefix goes and the text is lower-cased; where they do not,
// the text stays as it is, since those spellings name other files there.
std::string normalize_exe_path(const std::filesystem::path& path,
                               platform::PathCase path_case = platform::native_path_case);

// True when both paths name the same executable file: equal comparison forms, or equal
// once both are resolved on disk (false when either cannot be resolved).
bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b,
                     platform::PathCase path_case = platform::native_path_case);

}  // namespace varn::supervisor
