#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "varn/diagnostics/logging.hpp"

namespace varn::diagnostics {
namespace fs = std::filesystem;

namespace {

fs::path numbered(const fs::path& dir, int n) { return dir / ("varn." + std::to_string(n) + ".log"); }

std::uint64_t length_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void set(platform::IoError* out, int code) {
  if (out) *out = platform::IoError::from_os(code);
}

}  // namespace

int open_log_for_append(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  return fd >= 0 ? fd : -errno;
}

RotatingLogFile::RotatingLogFile(fs::path dir, int fd, std::uint64_t size, LogOpener opener)
    : dir_(std::move(dir)), fd_(fd), size_(size), opener_(std::move(opener)) {}

RotatingLogFile::RotatingLogFile(RotatingLogFile&& o) noexcept
    : dir_(std::move(o.dir_)), fd_(o.fd_), size_(o.size_), opener_(std::move(o.opener_)) {
  o.fd_ = -1;
}

RotatingLogFile& RotatingLogFile::operator=(RotatingLogFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    dir_ = std::move(o.dir_);
    fd_ = o.fd_;
    size_ = o.size_;
    opener_ = std::move(o.opener_);
    o.fd_ = -1;
  }
  return *this;
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<RotatingLogFile> RotatingLogFile::open(const fs::path& dir, platform::IoError* error,
                                                     LogOpener opener) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    if (error) *error = platform::IoError::from_error_code(ec);
    return std::nullopt;
  }
  int fd = opener(dir / "varn.log");
  if (fd < 0) {
    set(error, -fd);
    return std::nullopt;
  }
  return RotatingLogFile(dir, fd, length_of(fd), std::move(opener));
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
  int fd = opener_(dir_ / "varn.log");
  if (fd < 0) {
    set(error, -fd);
    return false;
  }
  fd_ = fd;
  return true;
}

std::optional<std::size_t> RotatingLogFile::write(std::string_view bytes, platform::IoError* error) {
  const std::size_t n = bytes.size();
  if (fd_ < 0) {
    // The reopen after a rotation failed earlier: try the file again, but do not shift the
    // older files once more (that would wipe them within a few events).
    if (!reopen(nullptr)) return n;
    size_ = length_of(fd_);
  }
  if (size_ + n > LOG_ROTATE_BYTES) {
    ::close(fd_);
    fd_ = -1;
    rotate_files();
    if (!reopen(error)) return std::nullopt;
    size_ = 0;
  }
  ssize_t written = ::write(fd_, bytes.data(), n);
  if (written < 0) {
    set(error, errno);
    return std::nullopt;
  }
  size_ += static_cast<std::uint64_t>(written);
  return static_cast<std::size_t>(written);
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
