// Reading files that come from a folder we do not control (a server folder is hostile input):
// only regular files are read, never a named pipe, device or socket that could block or never
// end, and every whole-file read has a cap.
#pragma once

#include "varn/platform/io_error.hpp"
#include "varn/platform/read_only_file.hpp"
#include "varn/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace varn::platform {

class Folder;

// Whether the last component of a path may be a link that is followed.
enum class FollowLinks { yes, no };

// An open regular file. The open never blocks (a named pipe with no writer is refused, not
// waited on); reads afterwards are ordinary blocking reads (ReadOnlyFile's).
class RegularFile : public ReadOnlyFile {
 public:
  // A folder is refused with the system's "Is a directory" error, other non-regular files
  // (named pipes, devices, sockets) with kind not_regular_file; with FollowLinks::no a link
  // as the last component is refused with kind not_regular_file as well.
  static Result<RegularFile, IoError> open(const std::filesystem::path& path, FollowLinks follow);
  // The same for `name` relative to an open folder (`name` may have several components; only
  // the last one is subject to `follow`).
  static Result<RegularFile, IoError> open_at(const Folder& folder, const std::filesystem::path& name,
                                              FollowLinks follow);

  RegularFile(RegularFile&& other) noexcept = default;
  RegularFile& operator=(RegularFile&& other) noexcept = default;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile() = default;

  // The size the file had when it was opened.
  std::uint64_t size_at_open() const noexcept { return size_; }

  // Reads from the current position to the end. A file longer than `max_bytes` (it is read
  // no further than max_bytes + 1, so a growing file cannot make this run for ever) fails
  // with kind too_large.
  Result<std::string, IoError> read_all(std::uint64_t max_bytes);

 private:
  RegularFile(detail::Handle handle, std::uint64_t size) : ReadOnlyFile(std::move(handle)), size_(size) {}
  std::uint64_t size_ = 0;
};

// The whole file at `path`, read through RegularFile with the cap `max_bytes`.
Result<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                               FollowLinks follow = FollowLinks::yes);
Result<std::string, IoError> read_regular_file_at(const Folder& folder, const std::filesystem::path& name,
                                                  std::uint64_t max_bytes, FollowLinks follow = FollowLinks::yes);

// "4 MiB", "1.5 KiB", "100 bytes": a cap as the too-large message shows it.
std::string describe_byte_cap(std::uint64_t bytes);

}  // namespace varn::platform
