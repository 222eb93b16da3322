// Whole-file reads and durable writes, with failures as IoError.
#pragma once

#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace varn::platform {

// A value or the IoError that prevented it.
template <class T>
using IoResult = Result<T, IoError>;

// No error means success.
using IoStatus = std::optional<IoError>;

IoResult<std::string> read_file(const std::filesystem::path& path);

// Creates, or truncates, and writes the whole file, then forces it to disk before returning.
IoStatus write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Forces a folder's entries (a rename or a new file in it) to disk.
IoStatus sync_directory(const std::filesystem::path& dir);

// Renames `from` to `to`, replacing a file already at `to`.
IoStatus rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder with all missing ancestors; an existing folder is success.
IoStatus create_folders(const std::filesystem::path& dir);

// Copies a file's content to `to`, replacing what is there.
IoStatus copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether the system reports anything at the path (links followed).
bool path_exists(const std::filesystem::path& path);
// Whether the path is a regular file (links followed).
bool is_file(const std::filesystem::path& path);

}  // namespace varn::platform
