#include <cstdlib>

#include "varn/diagnostics/logging.hpp"
#include "varn/settings/locations.hpp"

namespace varn::diagnostics {
namespace fs = std::filesystem;

namespace {

// The process-wide writer slot: filled at most once, never emptied.
std::once_flag& slot_once() {
  static std::once_flag once;
  return once;
}

std::optional<std::string> real_environment(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<fs::path> logs_dir() { return logs_dir(real_environment); }

std::optional<fs::path> logs_dir(const platform::EnvironmentLookup& env) {
  auto data = settings::resolve_data_dir(env);
  if (!data) return std::nullopt;
  return *data / "logs";
}

FileSink::FileSink(RotatingLogFile file, LogFilter filter) : filter_(std::move(filter)), file_(std::move(file)) {}

bool FileSink::enabled(log::Level level, std::string_view target) const { return filter_.enabled(level, target); }

void FileSink::write(const log::Event& event) {
  std::string line = format_log_line(event, std::chrono::system_clock::now());
  std::lock_guard lock(mutex_);
  std::string_view rest = line;
  while (!rest.empty()) {
    auto taken = file_.write(rest);
    if (!taken || *taken == 0) return;  // the event is lost; the next one is written normally
    rest.remove_prefix(*taken);
  }
}

std::optional<fs::path> init_logging() { return init_logging(real_environment); }

std::optional<fs::path> init_logging(const platform::EnvironmentLookup& env) {
  auto dir = logs_dir(env);
  if (!dir) return std::nullopt;
  auto file = RotatingLogFile::open(*dir);
  if (!file) return std::nullopt;
  bool installed = false;
  std::call_once(slot_once(), [&] {
    auto sink = std::make_shared<FileSink>(std::move(*file), LogFilter::from_environment(env("VARN_LOG")));
    log::set_sink(std::move(sink));
    installed = true;
  });
  // A second call: the file just opened is closed when `file` goes; the first set-up stays.
  if (!installed) return dir;
  log::info("varn_diagnostics::logging", "VARN logging started", {{"version", "0.1.0"}, {"directory", *dir}});
  return dir;
}

}  // namespace varn::diagnostics
