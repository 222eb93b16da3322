/*
 * Reads a byte range into a string sized up front, then cuts it to the count actually read.
 */
#include "varn/platform/file_range.hpp"

namespace varn::platform {

Result<std::string, IoError> read_at(const RegularFile& file, std::uint64_t offset, std::uint64_t length) {
  std::string out;
  out.resize(static_cast<std::size_t>(length));
  auto got = file.read_at(offset, std::as_writable_bytes(std::span(out.data(), out.size())));
  if (!got) return std::move(got).error();
  out.resize(got.value());
  return out;
}

}  // namespace varn::platform
