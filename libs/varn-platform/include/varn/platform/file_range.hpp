// Reading one part of a regular file (the tail of a long log) without reading what comes
// before it and without moving the file's position.
#pragma once

#include "varn/platform/io_error.hpp"
#include "varn/platform/regular_file.hpp"
#include "varn/result.hpp"

#include <cstdint>
#include <string>

namespace varn::platform {

// Up to `length` bytes from `offset`; fewer when the file ends first.
Result<std::string, IoError> read_at(const RegularFile& file, std::uint64_t offset, std::uint64_t length);

}  // namespace varn::platform
