// An open folder: files are opened, created and renamed relative to it, so a folder swapped
// for a link after it was opened cannot redirect what we do inside it.
#pragma once

#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

#include <filesystem>

namespace varn::platform {

class Folder {
 public:
  // Opens the folder at `path` (links on the way, the folder's own name included, are
  // followed: the user chose this folder). Not a folder: the system's "Not a directory".
  static Result<Folder, IoError> open(const std::filesystem::path& path);
  // Takes ownership of a descriptor of a folder (opened with O_DIRECTORY, O_PATH allowed).
  static Folder adopt(int descriptor) noexcept { return Folder(descriptor); }

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  int descriptor() const noexcept { return fd_; }
  // A second descriptor of the same folder, owned by the new object.
  Result<Folder, IoError> duplicate() const;
  // Forces the folder's entries (a rename or a new file in it) to disk.
  Result<void, IoError> sync() const;

 private:
  explicit Folder(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace varn::platform
