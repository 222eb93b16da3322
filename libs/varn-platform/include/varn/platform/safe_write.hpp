// Writing a whole file into a folder that may hold planted links: the content goes to a fresh
// temporary name created exclusively (never an existing file or link), is forced to disk, and
// is renamed over the final name relative to the open folder, then the folder is synced.
// A link at the final name is replaced by the new file, never followed: what the link
// pointed to stays untouched. A regular file at the final name passes its permission bits on.
#pragma once

#include "varn/platform/detail/handle.hpp"
#include "varn/platform/folder.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace varn::platform {

// A file being written under its temporary name. Nothing shows at the final name until
// commit(); a file that is dropped uncommitted removes its temporary name.
class PendingFile {
 public:
  // `name` is one plain component (not empty, ".", ".." and without "/"), else kind
  // invalid_data "not a plain file name". The temporary name is ".{name}.{16 hex}.tmp".
  static Result<PendingFile, IoError> create(const Folder& folder, std::string_view name);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  const std::string& name() const noexcept { return name_; }
  const std::string& temporary_name() const noexcept { return temporary_; }

  // Writes all the bytes at the current position.
  Result<void, IoError> write_all(std::span<const char> bytes);
  Result<void, IoError> write_all(std::string_view bytes) { return write_all(std::span(bytes.data(), bytes.size())); }
  // Writes all the bytes at `offset`, the current position left alone (an archive's header is
  // completed after its data); a write that takes nothing fails with "failed to write whole buffer".
  Result<void, IoError> write_all_at(std::uint64_t offset, std::span<const std::byte> bytes);
  // Cuts or extends the file to `size` bytes.
  Result<void, IoError> truncate(std::uint64_t size);
  // The file's size now.
  Result<std::uint64_t, IoError> size() const;
  // Forces the data written so far to disk (commit does it again, finding little left to do).
  Result<void, IoError> sync() const;
  // Takes the final name's permission bits when a regular file is there, forces the data to
  // disk, renames over the final name and syncs the folder. A failed folder sync is returned
  // although the new content is already in place.
  Result<void, IoError> commit();

 private:
  friend struct detail::HandleAccess;
  PendingFile(Folder folder, detail::Handle handle, std::string name, std::string temporary)
      : folder_(std::move(folder)),
        handle_(std::move(handle)),
        name_(std::move(name)),
        temporary_(std::move(temporary)) {}
  void discard() noexcept;
  Folder folder_;
  detail::Handle handle_;
  std::string name_;
  std::string temporary_;
};

// Writes the whole file `name` in the open folder through a PendingFile.
Result<void, IoError> write_file_in_folder(const Folder& folder, std::string_view name, std::string_view bytes);
// The same for the folder at `folder` (opened first, links on its own path followed).
Result<void, IoError> write_file_in_folder(const std::filesystem::path& folder, std::string_view name,
                                           std::string_view bytes);

}  // namespace varn::platform
