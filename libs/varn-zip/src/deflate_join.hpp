// Joining whole raw Deflate streams into one. A stream made by a whole-buffer compressor ends
// with a block marked last, somewhere inside it; to let another stream follow, that mark is
// cleared and an empty stored block brings the stream to a byte boundary, as a sync flush would.
// Finding the last block means walking the stream's blocks, decoding their codes without
// producing any output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace varn::zip {

// Bytes `make_joinable` may add past a stream's end.
inline constexpr std::size_t kJoinSlack = 5;

// Bit offsets (from the first byte's lowest bit) of the last block's header and of the
// stream's end, just past that block's end-of-block code.
struct StreamEnd {
  std::uint64_t last_block_bit = 0;
  std::uint64_t end_bit = 0;
};

// Walks a raw Deflate stream; nothing when it is not a whole, well-formed stream.
std::optional<StreamEnd> find_stream_end(std::span<const std::byte> stream);

// Makes the whole stream in `stream[0, size)` one that the next stream can follow and returns
// its new size (at most `size + kJoinSlack`, which `stream` must have room for); nothing when
// it is not a well-formed stream.
std::optional<std::size_t> make_joinable(std::span<std::byte> stream, std::size_t size);

}  // namespace varn::zip
