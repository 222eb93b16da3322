// FilesError: the failure of a sandboxed file operation, its short message and its one
// translation into the VarnError a file command rejects with.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/platform/sandbox.hpp"

namespace varn::desktop::cmd {

class FilesError {
 public:
  enum class Kind { Outside, NotFound, IsFolder, NotFolder, TooLarge, NotText, ServerFolderItself, AlreadyExists, Io };

  static FilesError outside() { return FilesError(Kind::Outside); }
  static FilesError not_found(std::string path) { return FilesError(Kind::NotFound, std::move(path)); }
  static FilesError is_folder(std::string path) { return FilesError(Kind::IsFolder, std::move(path)); }
  static FilesError not_folder(std::string path) { return FilesError(Kind::NotFolder, std::move(path)); }
  static FilesError too_large(std::uint64_t size, std::uint64_t limit);
  static FilesError not_text() { return FilesError(Kind::NotText); }
  static FilesError server_folder_itself() { return FilesError(Kind::ServerFolderItself); }
  static FilesError already_exists(std::string name) { return FilesError(Kind::AlreadyExists, std::move(name)); }
  static FilesError io(platform::IoError error);

  // The sandbox's refusal of `text`: outside, not found or taken name `text`; io as it is.
  static FilesError from_sandbox(const platform::SandboxError& error, std::string_view text);

  Kind kind() const noexcept { return kind_; }
  // The path of NotFound, IsFolder and NotFolder; the name of AlreadyExists.
  const std::string& text() const noexcept { return text_; }
  std::uint64_t size() const noexcept { return size_; }
  std::uint64_t limit() const noexcept { return limit_; }
  const std::optional<platform::IoError>& io_error() const noexcept { return io_; }

 private:
  explicit FilesError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint64_t size_ = 0, limit_ = 0;
  std::optional<platform::IoError> io_;
};

template <class T>
using FilesResult = varn::Result<T, FilesError>;

// "that path is outside the server folder", "{path} does not exist", ...
std::string format_files_error(const FilesError& error);

// The VarnError of component files for the error; `subject` is used only for Io.
VarnError files_user_error(const FilesError& error, std::string_view subject);

// A walk that failed as a job (it threw, or was abandoned) rejects with this.
VarnError failed_job_error(std::string_view operation, std::string_view what);
// An image of `size` bytes, over the preview's `limit`.
VarnError image_too_big_error(std::uint64_t size, std::uint64_t limit);
// A read that had not ended after `waited` (a network or removable drive that stopped answering).
VarnError unanswered_read_error(std::string_view operation, std::chrono::seconds waited);

}  // namespace varn::desktop::cmd
