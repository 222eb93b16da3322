/*
 * Reads process and memory figures from /proc, sysconf and sysinfo. Listing and single lookup
 * share one path: the stat line gives the start time in ticks, which is added to the boot time,
 * and the exe link gives the program. ProcessProbe instead keeps state between calls, as CPU use
 * is the difference between two samples, so its first successful refresh computes no percentage. A
 * process may end between any two reads, so failed reads give an empty or partial result.
 */
#include "varn/platform/proc_info.hpp"

#include "varn/platform/detail/handle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>

namespace varn::platform {

namespace {

// Small /proc files: one read is not guaranteed to return all, so read to the end.
std::optional<std::string> read_small_file(const std::string& path) {
  detail::Handle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Succeeds only when the whole text is a number that fits: "", "self" and "12a" fail. "12a" still
// writes 12 to `out`, so callers must go by the result.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

struct StatFields {
  char state = '?';
  std::uint64_t utime = 0, stime = 0, starttime = 0;
};

// /proc/<pid>/stat; the command name sits in parentheses and may itself hold
// spaces and parentheses, so the fields are counted from the last ')'.
std::optional<StatFields> read_stat(std::uint32_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  StatFields f;
  int index = 0;  // field 3 (state) is index 0
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    if (token.empty()) break;
    if (index == 0) f.state = token.front();
    // With state, field 3, at index 0, field n sits at n - 3: utime (14) is 11, stime (15) is 12
    // and starttime (22) is 19. A line that ends before index 19 gives nullopt.
    if (index == 11 && !parse_u64(token, f.utime)) return std::nullopt;
    if (index == 12 && !parse_u64(token, f.stime)) return std::nullopt;
    if (index == 19) {
      if (!parse_u64(token, f.starttime)) return std::nullopt;
      return f;
    }
    ++index;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::uint64_t ticks_per_second() {
  long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? static_cast<std::uint64_t>(t) : 100;
}

// Boot time in seconds since the epoch, from /proc/stat.
std::optional<std::uint64_t> boot_time_secs() {
  auto text = read_small_file("/proc/stat");
  if (!text) return std::nullopt;
  std::string_view all(*text);
  // The leading newline ties the match to the start of a line; the 7 skipped below is the length
  // of this search text.
  auto at = all.find("\nbtime ");
  if (at == std::string_view::npos) return std::nullopt;
  all.remove_prefix(at + 7);
  auto end = all.find('\n');
  std::uint64_t value;
  if (!parse_u64(all.substr(0, end), value)) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> read_exe(std::uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(512, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // incomplete: retry with twice the room, 512 then 1024, until some is left over.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(target);
    }
    target.resize(target.size() * 2);
  }
}

std::optional<ProcessInfo> read_entry(std::uint32_t pid, std::optional<std::uint64_t> boot, std::uint64_t hz) {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.exe = read_exe(pid);
  // starttime counts ticks since boot. Multiplying before dividing keeps the fraction of a second:
  // 250 ticks at 100 per second add 2500 ms. An unreadable exe link does not drop the entry.
  if (boot) info.started_ms = *boot * 1000 + stat->starttime * 1000 / hz;
  return info;
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

unsigned logical_processor_count() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

std::optional<MemoryInfo> system_memory() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return std::nullopt;
  MemoryInfo m;
  std::uint64_t unit = si.mem_unit ? si.mem_unit : 1;
  m.total_bytes = static_cast<std::uint64_t>(si.totalram) * unit;
  // A fallback that stands when /proc/meminfo can't be read or has no usable MemAvailable line.
  m.available_bytes = (static_cast<std::uint64_t>(si.freeram) + si.bufferram) * unit;
  // The kernel's own estimate also counts reclaimable page cache.
  if (auto text = read_small_file("/proc/meminfo")) {
    std::string_view all(*text);
    auto at = all.find("MemAvailable:");
    if (at != std::string_view::npos) {
      all.remove_prefix(at + 13);
      while (!all.empty() && all.front() == ' ') all.remove_prefix(1);
      auto end = all.find(' ');
      std::uint64_t kib;
      // The figure in /proc/meminfo is in units of 1024 bytes.
      if (parse_u64(all.substr(0, end), kib)) m.available_bytes = kib * 1024;
    }
  }
  return m;
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  auto boot = boot_time_secs();
  auto hz = ticks_per_second();
  while (dirent* e = ::readdir(dir)) {
    std::uint64_t pid;
    // /proc also holds names such as "self" and "meminfo"; only numeric names are processes.
    if (!parse_u64(e->d_name, pid) || pid == 0 || pid > UINT32_MAX) continue;
    // A process that ended since readdir returned it has no stat to read and is left out.
    if (auto info = read_entry(static_cast<std::uint32_t>(pid), boot, hz)) out.push_back(std::move(*info));
  }
  ::closedir(dir);
  return out;
}

std::optional<ProcessInfo> read_process(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return read_entry(pid, boot_time_secs(), ticks_per_second());
}

// Once this returns false it keeps doing so, since present_ is not set again here. Memory and CPU
// figures then stay at their last values.
bool ProcessProbe::refresh() {
  if (!present_) return false;
  auto stat = read_stat(pid_);
  // Taken right after the figures so the time between samples matches what they cover.
  std::int64_t now = steady_ns();
  // A zombie still has a stat entry but no longer runs, so it counts as gone. A changed start time
  // means the pid now belongs to another process, whose ticks must not be compared with ours.
  if (!stat || stat->state == 'Z' || stat->state == 'X' || (sampled_ && stat->starttime != start_ticks_)) {
    present_ = false;
    return false;
  }
  auto statm = read_small_file("/proc/" + std::to_string(pid_) + "/statm");
  std::uint64_t resident_pages = 0;
  if (statm) {
    std::string_view s(*statm);
    auto first = s.find(' ');
    if (first != std::string_view::npos) {
      s.remove_prefix(first + 1);
      // The second field of statm is the resident size in pages. When statm can't be read the
      // memory figure becomes 0, yet the refresh goes on.
      parse_u64(s.substr(0, s.find(' ')), resident_pages);
    }
  }
  long page = ::sysconf(_SC_PAGESIZE);
  memory_bytes_ = resident_pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);

  std::uint64_t cpu = stat->utime + stat->stime;
  if (sampled_ && now > sampled_ns_) {
    double secs = static_cast<double>(now - sampled_ns_) / 1e9;
    // The min keeps the unsigned subtraction from wrapping if the tick total went down. 100 is one
    // full processor: 50 ticks at 100 per second over 0.25 s give 200 percent.
    double used = static_cast<double>(cpu - std::min(cpu, cpu_ticks_)) / static_cast<double>(ticks_per_second());
    cpu_percent_ = static_cast<float>(used / secs * 100.0);
  }
  sampled_ = true;
  start_ticks_ = stat->starttime;
  cpu_ticks_ = cpu;
  sampled_ns_ = now;
  return true;
}

}  // namespace varn::platform
