// A file opened for reading only, while other programs stay free to read, write, rename or
// delete it (a running server keeps writing its folder while we look at it). On Windows that
// is the share-read, share-write and share-delete open; on Linux every open already behaves so.
#pragma once

#include <filesystem>
#include <system_error>

namespace varn::platform {

class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile();
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Opens `path`; on failure returns a closed file and sets `error` to the system's error.
  // A folder is refused with the system's "is a directory" error.
  static ReadOnlyFile open(const std::filesystem::path& path, std::error_code& error);

  bool is_open() const noexcept { return descriptor_ >= 0; }
  // The system descriptor, still owned by this object.
  int descriptor() const noexcept { return descriptor_; }
  void close() noexcept;

 private:
  explicit ReadOnlyFile(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

}  // namespace varn::platform
