// The error of the managed-runtime area (the download service client and the installer),
// and the progress record an install reports as it goes.
#pragma once

#include "varn/json/text.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace varn::runtime {

class RuntimeError {
 public:
  enum class Kind : std::uint8_t {
    Unreachable,
    NoBuild,
    UntrustedSource,
    ChecksumMismatch,
    Unpack,
    UnsafeArchive,
    NotJava,
    WrongMajor,
    MissingLibrary,  // a library VARN loads when it first needs it (libcurl, libarchive) could not be loaded
    Io,
  };

  static RuntimeError unreachable(std::string text);
  static RuntimeError no_build(std::uint32_t major, std::string os, std::string arch);
  static RuntimeError untrusted_source(std::string from, std::string allowed);
  static RuntimeError checksum_mismatch(std::string expected, std::string got);
  static RuntimeError unpack(std::string text);
  static RuntimeError unsafe_archive();
  static RuntimeError not_java();
  static RuntimeError wrong_major(std::uint32_t found, std::uint32_t requested);
  static RuntimeError missing_library(std::string text);
  static RuntimeError io(platform::IoError error);

  Kind kind() const noexcept { return kind_; }
  // The display form: "could not reach the Java download service: ...", and so on.
  std::string message() const;

  // Fields; empty or 0 where the kind has none.
  const std::string& text() const noexcept { return text_; }          // Unreachable, Unpack, MissingLibrary
  std::uint32_t major() const noexcept { return major_; }             // NoBuild
  const std::string& os() const noexcept { return os_; }              // NoBuild
  const std::string& arch() const noexcept { return arch_; }          // NoBuild
  const std::string& from() const noexcept { return from_; }          // UntrustedSource
  const std::string& allowed() const noexcept { return allowed_; }    // UntrustedSource
  const std::string& expected() const noexcept { return expected_; }  // ChecksumMismatch
  const std::string& got() const noexcept { return got_; }            // ChecksumMismatch
  std::uint32_t found() const noexcept { return found_; }             // WrongMajor
  std::uint32_t requested() const noexcept { return requested_; }     // WrongMajor
  const std::optional<platform::IoError>& io_error() const noexcept { return io_; }  // Io

 private:
  explicit RuntimeError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::uint32_t major_ = 0;
  std::string os_, arch_, from_, allowed_, expected_, got_;
  std::uint32_t found_ = 0, requested_ = 0;
  std::optional<platform::IoError> io_;
};

// A value or the RuntimeError that prevented it.
template <class T>
using RuntimeResult = Result<T, RuntimeError>;

// No error means success.
using RuntimeStatus = std::optional<RuntimeError>;

// The step an install has reached, in the order an install passes them.
enum class JavaStage : std::uint8_t { locating = 0, downloading = 1, verifying = 2, installing = 3, checking = 4 };

// "locating", "downloading", "verifying", "installing", "checking".
std::string_view java_stage_name(JavaStage stage);

struct JavaProgress {
  JavaStage stage = JavaStage::locating;
  std::uint64_t bytes_done = 0;
  std::optional<std::uint64_t> bytes_total;

  bool operator==(const JavaProgress&) const = default;
};

// Called synchronously on the installing thread; the next read waits for it, so keep it cheap.
using ProgressCallback = std::function<void(const JavaProgress&)>;

// {"stage": "downloading", "bytesDone": 65536, "bytesTotal": 1048576 or null}
json::Value java_progress_to_json(const JavaProgress& progress);

}  // namespace varn::runtime
