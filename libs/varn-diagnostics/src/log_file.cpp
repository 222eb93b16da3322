#include <span>
#include <string>
#include <system_error>

#include "varn/diagnostics/logging.hpp"

namespace varn::diagnostics {
namespace fs = std::filesystem;

namespace {

fs::path numbered(const fs::path& dir, int n) { return dir / ("varn." + std::to_string(n) + ".log"); }

void set(platform::IoError* out, const platform::IoError& error) {
  if (out) *out = error;
}

}  // namespace

std::optional<platform::IoError> open_log_for_append(const fs::path& file, platform::OutputFile& out) {
  return platform::OutputFile::append(file, out);
}

RotatingLogFile::RotatingLogFile(fs::path dir, platform::OutputFile file, LogOpener opener)
    : dir_(std::move(dir)), file_(std::move(file)), size_(file_.size()), opener_(std::move(opener)) {}

std::optional<RotatingLogFile> RotatingLogFile::open(const fs::path& dir, platform::IoError* error, LogOpener opener) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    if (error) *error = platform::IoError::from_error_code(ec);
    return std::nullopt;
  }
  platform::OutputFile file;
  if (auto failed = opener(dir / "varn.log", file)) {
    set(error, *failed);
    return std::nullopt;
  }
  return RotatingLogFile(dir, std::move(file), std::move(opener));
}

void RotatingLogFile::rotate_files() {
  // Each step may fail (a file missing or held); the next one is still taken.
  std::error_code ec;
  fs::remove(numbered(dir_, 3), ec);
  fs::rename(numbered(dir_, 2), numbered(dir_, 3), ec);
  fs::rename(numbered(dir_, 1), numbered(dir_, 2), ec);
  fs::rename(dir_ / "varn.log", numbered(dir_, 1), ec);
}

bool RotatingLogFile::reopen(platform::IoError* error) {
  if (auto failed = opener_(dir_ / "varn.log", file_)) {
    set(error, *failed);
    return false;
  }
  return true;
}

std::optional<std::size_t> RotatingLogFile::write(std::string_view bytes, platform::IoError* error) {
  const std::size_t n = bytes.size();
  if (!file_.is_open()) {
    // The reopen after a rotation failed earlier: try the file again, but do not shift the
    // older files once more (that would wipe them within a few events).
    if (!reopen(nullptr)) return n;
    size_ = file_.size();
  }
  if (size_ + n > LOG_ROTATE_BYTES) {
    (void)file_.close();  // the bytes already written stay whatever the close says
    rotate_files();
    if (!reopen(error)) return std::nullopt;
    size_ = 0;
  }
  if (auto failed = file_.write_all(std::span<const char>(bytes.data(), n))) {
    set(error, *failed);
    return std::nullopt;
  }
  size_ += n;
  return n;
}

std::vector<fs::path> list_log_files(const fs::path& dir) {
  std::vector<fs::path> out;
  const fs::path candidates[] = {dir / "varn.log", numbered(dir, 1), numbered(dir, 2), numbered(dir, 3)};
  for (const auto& p : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && !ec) out.push_back(p);
  }
  return out;
}

}  // namespace varn::diagnostics
