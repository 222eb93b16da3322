// An open folder: files are opened, created and renamed relative to it, so a folder swapped
// for a link after it was opened cannot redirect what we do inside it.
#pragma once

#include "varn/platform/detail/handle.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

#include <filesystem>

namespace varn::platform {

class Folder {
 public:
  // Opens the folder at `path` (links on the way, the folder's own name included, are
  // followed: the user chose this folder). Not a folder: the system's "Not a directory".
  static Result<Folder, IoError> open(const std::filesystem::path& path);

  Folder(Folder&& other) noexcept = default;
  Folder& operator=(Folder&& other) noexcept = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() = default;

  // A second handle on the same folder, owned by the new object.
  Result<Folder, IoError> duplicate() const;
  // Forces the folder's entries (a rename or a new file in it) to disk.
  Result<void, IoError> sync() const;

 private:
  friend struct detail::HandleAccess;
  // Takes a handle of a folder (opened as a directory, O_PATH allowed).
  explicit Folder(detail::Handle handle) noexcept : handle_(std::move(handle)) {}
  detail::Handle handle_;
};

}  // namespace varn::platform
