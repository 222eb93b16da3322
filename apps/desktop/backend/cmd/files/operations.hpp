// The file manager's operations on the open server's folder, each on a sandbox opened for one
// command call. They touch the file system and block: commands run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/files/entries.hpp"
#include "cmd/files/files_error.hpp"
#include "core/dialog_choices.hpp"
#include "core/handle.hpp"
#include "core/result.hpp"
#include "varn/platform/sandbox.hpp"

namespace varn::desktop::cmd {

inline constexpr std::uint64_t TEXT_EDIT_LIMIT = 2'097'152;
inline constexpr std::size_t TEXT_SNIFF_BYTES = 8192;
inline constexpr std::uint64_t IMAGE_PREVIEW_LIMIT = 8'388'608;
inline constexpr std::size_t SEARCH_RESULT_LIMIT = 200;
inline constexpr std::size_t SEARCH_ENTRY_LIMIT = 20'000;

// The sandbox of the open server's folder, afresh: the no-server error unchanged, or the
// folder's own failure worded with the subject "the server folder".
Result<platform::Sandbox> open_files_sandbox(AppState& state);
Result<platform::Sandbox> open_files_sandbox_at(const std::filesystem::path& folder);

FilesResult<std::vector<FileEntry>> list_server_folder(const platform::Sandbox& box, std::string_view text);

struct TextFile {
  std::string path;  // as asked for
  std::string contents;
  bool lossy = false;  // ill-formed UTF-8 was replaced, so saving would change the file
};
json::Value serialize_text_file(const TextFile& file);

FilesResult<TextFile> read_server_text_file(const platform::Sandbox& box, std::string_view text);
// Replaces the whole file (through a link only to a file inside), or makes a new one.
FilesResult<void> write_server_file(const platform::Sandbox& box, std::string_view text, std::string_view contents);
FilesResult<void> create_server_folder_entry(const platform::Sandbox& box, std::string_view text);

// A link at `from` is moved as itself.
FilesResult<void> move_server_entry(const platform::Sandbox& box, std::string_view from, std::string_view to);
// A link at the path is removed as itself; a folder with everything inside.
FilesResult<void> delete_server_entry(const platform::Sandbox& box, std::string_view text);
// Copies `source` into the folder `directory` under the source's own name; answers the new
// file's relative path. A source outside the server folder must be one an open dialog gave.
FilesResult<std::string> import_server_file(const platform::Sandbox& box, std::string_view source,
                                            std::string_view directory, const DialogChoices& choices);

// The failure of an export and whether it passes through the error recorder.
struct ExportFailure {
  VarnError error;
  bool record = false;
};
// Copies the file at `text` to `destination`, replacing what is there. A destination outside
// the server folder must be one a save dialog gave.
varn::Result<void, ExportFailure> export_server_file(const platform::Sandbox& box, std::string_view text,
                                                     std::string_view destination, const DialogChoices& choices);

// The whole file as standard Base64, for files up to IMAGE_PREVIEW_LIMIT.
Result<std::string> preview_server_image(const platform::Sandbox& box, std::string_view text);
std::string encode_base64(std::string_view bytes);

struct DiskUsage {
  std::string world_name;
  std::uint64_t world_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t backups_bytes = 0;
  std::uint64_t free_bytes = 0;
};
json::Value serialize_disk_usage(const DiskUsage& usage);
// Never fails: what cannot be measured counts as 0, as does a free space of none. One walk of
// the whole folder measures all three figures; the free space is asked for after it.
DiskUsage measure_disk_usage(const platform::Sandbox& box, std::string world_name,
                             const std::function<std::optional<std::uint64_t>()>& free_space);

// Entries anywhere below the root whose names contain the trimmed, lower-cased query, in the
// order the walk meets them: at most `limit`, and no item after the SEARCH_ENTRY_LIMIT-th read.
std::vector<FileEntry> search_server_folder(const platform::Sandbox& box, std::string_view query, std::size_t limit);

}  // namespace varn::desktop::cmd
