// A file written piece by piece (a download, forced to disk before it is used; a log,
// appended to).
#pragma once

#include "varn/platform/detail/handle.hpp"
#include "varn/platform/io_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace varn::platform {

class OutputFile {
 public:
  // Creates the file for writing, emptying one that is already there.
  static std::optional<IoError> create(const std::filesystem::path& path, OutputFile& out);
  // Opens the file for writing at its end, creating it (readable by all, writable by its
  // owner) when missing.
  static std::optional<IoError> append(const std::filesystem::path& path, OutputFile& out);

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept = default;
  OutputFile& operator=(OutputFile&& other) noexcept = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() = default;

  bool is_open() const noexcept { return static_cast<bool>(handle_); }
  // The file's length now; 0 when it cannot be read.
  std::uint64_t size() const noexcept;

  // Writes all the bytes: an interrupted write is retried, a write that takes
  // nothing fails with "failed to write whole buffer".
  std::optional<IoError> write_all(std::span<const char> bytes);
  // Forces the written data to the disk.
  std::optional<IoError> sync();
  // Closes the file and reports the result (a failed close can mean lost data).
  std::optional<IoError> close();

 private:
  detail::Handle handle_;
};

}  // namespace varn::platform
