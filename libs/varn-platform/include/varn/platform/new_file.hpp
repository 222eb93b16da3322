// A file made fresh inside an open folder (never an existing file, never through a link) and
// written front to back. Nothing forces it to disk: a caller writing many files makes them
// durable together (sync_file_system) before it relies on them.
#pragma once

#include "varn/platform/detail/handle.hpp"
#include "varn/platform/folder.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

#include <span>
#include <string_view>

namespace varn::platform {

class NewFile {
 public:
  // Fails with the system's "File exists" when anything has the name `name` (one component).
  static Result<NewFile, IoError> create_at(const Folder& folder, std::string_view name);

  NewFile(NewFile&& other) noexcept = default;
  NewFile& operator=(NewFile&& other) noexcept = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() = default;

  // Writes all the bytes at the current position.
  Result<void, IoError> write_all(std::span<const char> bytes);
  Result<void, IoError> write_all(std::string_view bytes) { return write_all(std::span(bytes.data(), bytes.size())); }
  // Closes the file and reports the result (a failed close can mean lost data).
  Result<void, IoError> close();

 private:
  explicit NewFile(detail::Handle handle) noexcept : handle_(std::move(handle)) {}
  detail::Handle handle_;
};

}  // namespace varn::platform
