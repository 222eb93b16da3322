/*
 * Decides whether a process recorded by id, start time and Java path is still the one running
 * under that id. check_recorded_process finds the id in the process table, compares the start time
 * and then the executable, and answers gone, reused or still running. Paths are normalized before
 * they are compared.
 */
#include "varn/supervisor/process_check.hpp"

#include <algorithm>
#include <cstdio>

#include "varn/platform/proc_info.hpp"
#include "varn/platform/unicode.hpp"

namespace varn::supervisor {

namespace {

// A quoted string with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool starts_within_tolerance(std::uint64_t recorded_ms, std::uint64_t actual_ms) {
  // The smaller is taken from the larger, because an unsigned difference below zero would wrap.
  const std::uint64_t diff = recorded_ms > actual_ms ? recorded_ms - actual_ms : actual_ms - recorded_ms;
  return diff <= START_TIME_TOLERANCE_MS;
}

}  // namespace

std::string process_check_text(const ProcessCheck& check) {
  if (std::holds_alternative<ProcessGone>(check)) return "ProcessGone";
  if (const auto* running = std::get_if<StillRunning>(&check)) {
    return "StillRunning { pid: " + std::to_string(running->pid) + " }";
  }
  const auto& reused = std::get<PidReused>(check);
  return "PidReused { pid: " + std::to_string(reused.pid) +
         ", running: " + (reused.running ? "Some(" + debug_quoted(*reused.running) + ")" : "None") + " }";
}

std::string normalize_exe_path(const std::filesystem::path& path, platform::PathCase path_case) {
  std::string text = platform::path_display(path);
  if (path_case == platform::PathCase::sensitive) return text;
  std::replace(text.begin(), text.end(), '\\', '/');
  // The extended path prefix is tested after the slashes are turned, so this one form matches it:
  // \\?\C:\Java\java.exe ends as c:/java/java.exe.
  if (text.rfind("//?/", 0) == 0) text.erase(0, 4);
  return platform::to_lower(text);
}

bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b, platform::PathCase path_case) {
  // Canonical paths are looked up only when the names differ as written.
  if (normalize_exe_path(a, path_case) == normalize_exe_path(b, path_case)) return true;
  auto ca = platform::canonical_path(a);
  auto cb = platform::canonical_path(b);
  // If either path cannot be resolved, the two count as different.
  if (!ca || !cb) return false;
  return normalize_exe_path(*ca, path_case) == normalize_exe_path(*cb, path_case);
}

ProcessCheck check_recorded_process(std::uint32_t pid, std::uint64_t started_ms,
                                    const std::filesystem::path& java_exe) {
  // Opened first: while the handle's process lives, the table's entry for this id is
  // that process, and a later kill through the handle reaches it and nothing else.
  auto handle = platform::ProcessHandle::open(pid);
  const auto table = platform::list_processes();
  const auto entry = std::find_if(table.begin(), table.end(),
                                  [&](const platform::ProcessInfo& p) { return p.pid == pid; });
  if (entry == table.end()) return ProcessGone{};
  if (handle && !handle->alive()) return ProcessGone{};  // exited, not yet reaped

  std::optional<std::string> running;
  if (entry->exe) running = platform::path_display(*entry->exe);
  // The start time is compared only when the table has one; otherwise the executable alone
  // decides.
  if (entry->started_ms && !starts_within_tolerance(started_ms, *entry->started_ms)) {
    return PidReused{pid, running};
  }
  // Without an executable path the match cannot be confirmed, so the id is reported as reused,
  // with no name.
  if (!entry->exe) return PidReused{pid, std::nullopt};
  if (!same_executable(*entry->exe, java_exe)) return PidReused{pid, running};
  // The process may have exited during the comparisons, so it is asked once more before being
  // reported as running.
  if (handle && !handle->alive()) return ProcessGone{};
  // The handle moves into the result, so the caller can act on the very process that was checked.
  return StillRunning{pid, std::move(handle)};
}

}  // namespace varn::supervisor
