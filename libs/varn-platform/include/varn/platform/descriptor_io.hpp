// Reads and positional writes on a file descriptor someone else owns (a RegularFile read in
// pieces, an archive being written through a PendingFile whose header is completed after its data).
#pragma once

#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace varn::platform {

// Reads what is there, up to the buffer's size, from the current position; 0 at the end.
// An interrupted read is retried.
Result<std::size_t, IoError> read_some(int descriptor, std::span<std::byte> buffer);

// The file's size now.
Result<std::uint64_t, IoError> descriptor_size(int descriptor);

// Forces the file's data to the disk.
Result<void, IoError> sync_descriptor(int descriptor);

// Writes all the bytes at `offset`; an interrupted write is retried, a write that takes
// nothing fails with "failed to write whole buffer". The file position is left alone.
Result<void, IoError> write_all_at(int descriptor, std::uint64_t offset, std::span<const std::byte> bytes);

// Cuts or extends the file to `size` bytes.
Result<void, IoError> truncate_descriptor(int descriptor, std::uint64_t size);

}  // namespace varn::platform
