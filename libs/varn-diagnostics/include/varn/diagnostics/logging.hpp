// Logging set-up: the rotating log file varn.log (with varn.1.log to varn.3.log) in the
// logs folder of the data folder, the VARN_LOG filter and the line format. After
// init_logging every varn::log event that passes the filter lands in the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn/diagnostics/log_filter.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/platform/known_folders.hpp"
#include "varn/platform/output_file.hpp"

namespace varn::diagnostics {

inline constexpr std::uint64_t LOG_ROTATE_BYTES = 4'194'304;

// Opens varn.log for appending (created when missing) into `out`, or gives the error.
// Replaceable so tests can make an open fail.
using LogOpener =
    std::function<std::optional<platform::IoError>(const std::filesystem::path& file, platform::OutputFile& out)>;
std::optional<platform::IoError> open_log_for_append(const std::filesystem::path& file, platform::OutputFile& out);

// The writer of varn.log. The size is recorded when the file is opened and then counted,
// never read back. Not thread-safe: LogWriter holds the lock.
class RotatingLogFile {
 public:
  // Creates the folder (and parents) and opens varn.log in it.
  static std::optional<RotatingLogFile> open(const std::filesystem::path& dir, platform::IoError* error = nullptr,
                                             LogOpener opener = open_log_for_append);
  // Writes all the bytes, rotating first when they would take the recorded
  // size past LOG_ROTATE_BYTES. Gives the bytes taken, or the error. Without a handle
  // (a reopen failed) it tries to open varn.log again, without rotating; while that
  // fails the bytes are dropped and reported as written.
  std::optional<std::size_t> write(std::string_view bytes, platform::IoError* error = nullptr);

  std::uint64_t recorded_size() const noexcept { return size_; }
  bool has_handle() const noexcept { return file_.is_open(); }
  const std::filesystem::path& folder() const noexcept { return dir_; }

 private:
  RotatingLogFile(std::filesystem::path dir, platform::OutputFile file, LogOpener opener);
  void rotate_files();
  bool reopen(platform::IoError* error);

  std::filesystem::path dir_;
  platform::OutputFile file_;
  std::uint64_t size_ = 0;
  LogOpener opener_;
};

// The data folder's logs folder: LOCALAPPDATA/VARN/logs, else APPDATA/VARN/logs.
std::optional<std::filesystem::path> logs_dir();
std::optional<std::filesystem::path> logs_dir(const platform::EnvironmentLookup& environment);

// varn.log, varn.1.log, varn.2.log, varn.3.log: those that exist as regular files, in that order.
std::vector<std::filesystem::path> list_log_files(const std::filesystem::path& dir);

// One event as one line, ending in a single LF:
//   2026-03-01T18:04:09.123456Z  WARN varn_desktop::app: could not save settings error="disk full"
// Line breaks and other control characters in the message and the field values are
// escaped, so no value can make a line of its own.
std::string format_log_line(const log::Event& event, std::chrono::system_clock::time_point at);

// A varn::log sink writing formatted, filtered events to a rotating file.
class FileSink final : public log::Sink {
 public:
  FileSink(RotatingLogFile file, LogFilter filter);
  bool enabled(log::Level level, std::string_view target) const override;
  void write(const log::Event& event) override;

 private:
  LogFilter filter_;
  std::mutex mutex_;
  RotatingLogFile file_;
};

// Sets logging up once for the process and gives the log folder; nothing when there is no
// data folder or varn.log cannot be opened (nothing is then written for the whole run).
// A second call opens and closes the file and leaves the first set-up in force.
std::optional<std::filesystem::path> init_logging();
std::optional<std::filesystem::path> init_logging(const platform::EnvironmentLookup& environment);

}  // namespace varn::diagnostics
