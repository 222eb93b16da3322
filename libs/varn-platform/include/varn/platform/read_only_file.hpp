// A file opened for reading only, while other programs stay free to read, write, rename or
// delete it (a running server keeps writing its folder while we look at it). On Windows that
// is the share-read, share-write and share-delete open; on Linux every open already behaves so.
#pragma once

#include "varn/platform/detail/handle.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

namespace varn::platform {

class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ReadOnlyFile(ReadOnlyFile&& other) noexcept = default;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept = default;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile() = default;

  // Opens `path`; on failure returns a closed file and sets `error` to the system's error.
  // A folder is refused with the system's "is a directory" error.
  static ReadOnlyFile open(const std::filesystem::path& path, std::error_code& error);

  bool is_open() const noexcept { return static_cast<bool>(handle_); }
  void close() noexcept { handle_.reset(); }

  // Reads what is there, up to the buffer's size, from the current position (moving it);
  // 0 at the end. An interrupted read is retried.
  Result<std::size_t, IoError> read_some(std::span<std::byte> buffer);
  // Fills the buffer from `offset` on, short only where the file ends. The position is left
  // alone, so readers of one file do not disturb each other.
  Result<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::byte> buffer) const;
  // The file's size now.
  Result<std::uint64_t, IoError> size() const;
  // A second handle on the same open file, closed on its own: it outlives this one. The two
  // share the current position; read_at reads without it.
  Result<ReadOnlyFile, IoError> duplicate() const;

 protected:
  explicit ReadOnlyFile(detail::Handle handle) noexcept : handle_(std::move(handle)) {}

 private:
  friend struct detail::HandleAccess;
  detail::Handle handle_;
};

}  // namespace varn::platform
