// Unpacking a downloaded runtime package: a zip file or a gzip-compressed tar file, read by
// the one archive reader with the same rules for both.
//
// Every entry name is checked before anything is written, by the one entry-name rule of
// varn-zip (entry_name.hpp): an unsafe name refuses the whole archive. Folders and regular files are
// created; a regular file keeps the execute bits it has in the archive (a runtime cannot start
// without them) and nothing else. Symbolic and hard links, and every other kind of entry, are
// not created.
#pragma once

#include "varn/runtime/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace varn::runtime {

// How many bytes of file data a package of `package_bytes` may unpack to: 16 times its size,
// at least 16 MiB and at most 2 GiB. A real runtime package unpacks to about three times its size.
std::uint64_t unpacked_size_limit(std::uint64_t package_bytes);

// Unpacks `archive` into `destination`. Io for an archive that cannot be opened and for
// failures while writing; Unpack for a file that is not a readable archive and for one whose
// data runs past unpacked_size_limit (writing stops there); UnsafeArchive, with nothing
// written, for an unsafe name. After a failure while writing, what was written stays.
RuntimeStatus unpack_runtime_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace varn::runtime
