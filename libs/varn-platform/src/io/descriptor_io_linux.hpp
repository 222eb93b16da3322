// Reads, positional writes and the like on a descriptor one of the library's classes owns
// (the operations of ReadOnlyFile, RegularFile and PendingFile).
#pragma once

#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace varn::platform::detail {

// Reads what is there, up to the buffer's size, from the current position; 0 at the end.
// An interrupted read is retried.
Result<std::size_t, IoError> read_some(int fd, std::span<std::byte> buffer);

// Fills the buffer from `offset` on, short only where the file ends; the position is left alone.
Result<std::size_t, IoError> read_at(int fd, std::uint64_t offset, std::span<std::byte> buffer);

// The file's size now.
Result<std::uint64_t, IoError> size_of(int fd);

// Forces the file's data to the disk.
Result<void, IoError> sync(int fd);

// Writes all the bytes at `offset`; an interrupted write is retried, a write that takes
// nothing fails with "failed to write whole buffer". The file position is left alone.
Result<void, IoError> write_all_at(int fd, std::uint64_t offset, std::span<const std::byte> bytes);

// Cuts or extends the file to `size` bytes.
Result<void, IoError> truncate(int fd, std::uint64_t size);

// A second descriptor of the same open file (sharing its position).
Result<int, IoError> duplicate(int fd);

}  // namespace varn::platform::detail
