// Streams a response body into a file through one 64 KiB buffer, hashing the
// bytes as they pass, so memory use does not grow with the size of the download.
#pragma once

#include "varn/http/client.hpp"
#include "varn/platform/io_error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace varn::http {

inline constexpr std::size_t kDownloadChunkBytes = 64 * 1024;
// The most a download takes when nobody announced its length.
inline constexpr std::uint64_t kUnannouncedDownloadLimit = std::uint64_t{1} << 30;

enum class DigestKind { sha1, sha256 };

struct Downloaded {
  std::uint64_t bytes = 0;
  std::string digest;  // lower-case hexadecimal of every byte written
};

// The file could not be created or written, or the body could not be read. The
// file, when it was created, is closed and left where it is.
class DownloadError : public std::runtime_error {
 public:
  enum class Stage { create, read, write, too_long };
  DownloadError(Stage stage, platform::IoError error)
      : std::runtime_error(error.message()), stage_(stage), error_(std::move(error)) {}
  Stage stage() const noexcept { return stage_; }
  // Read failures carry the client's message with IoErrorKind::other; a body longer than
  // announced carries IoErrorKind::invalid_data.
  const platform::IoError& error() const noexcept { return error_; }

 private:
  Stage stage_;
  platform::IoError error_;
};

// The response's Content-Length when it reads as a number, else `fallback`.
std::optional<std::uint64_t> total_length(const Response& response, std::optional<std::uint64_t> fallback);

// Creates (or empties) `path` and writes the rest of the body to it. After every
// chunk written, `progress(bytes written so far)`. With `sync`, the data is forced
// to the disk before the file is closed. A body longer than `announced` (the length
// the response or the service gave; kUnannouncedDownloadLimit without one) stops
// with Stage::too_long before the bytes beyond it are written. Throws DownloadError.
Downloaded stream_to_file(Response& response, const std::filesystem::path& path, DigestKind kind,
                          const std::function<void(std::uint64_t)>& progress, bool sync,
                          std::optional<std::uint64_t> announced);

}  // namespace varn::http
