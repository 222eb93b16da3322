// The steps of a backup's creation, in the order the driver (create.cpp) runs them: the walk
// of the server folder (walk.cpp), the archive written from its list (archive.cpp), the archive
// checked once written (check.cpp) and put in place with its manifest (place.cpp). Here is what
// they share: the backup under way and the walk's list of files.
#pragma once

#include "varn/backup/create.hpp"
#include "varn/platform/folder.hpp"
#include "varn/platform/safe_write.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::backup::detail {

inline constexpr std::string_view kCreateTarget = "varn_backup";

// One backup under way, as each stage sees it.
struct Creation {
  const BackupRequest& request;
  const BackupProgressFn& progress;
  const platform::Folder& root;     // the server folder
  const platform::Folder& backups;  // the backups folder

  void emit(BackupPhase phase, std::uint64_t done = 0, std::uint64_t total = 0, std::uint64_t bytes_done = 0,
            std::uint64_t bytes_total = 0) const {
    if (progress) progress(BackupProgress{phase, done, total, bytes_done, bytes_total});
  }
  // What a test has a step fail with.
  std::optional<platform::IoError> fault(BackupStep step) const {
    return request.fault ? request.fault(step) : std::nullopt;
  }
};

// Why a file's name cannot go into the archive.
enum class Unstorable : std::uint8_t { no, refused_name, same_name };

// One file of the server folder to archive; its path and name are held by the walk's text.
struct Item {
  std::uint64_t size = 0;     // as the listing reported it
  std::uint64_t path_at = 0;  // the components as stored on disk, from the server folder down, joined with "/"
  std::uint64_t name_at = 0;  // the entry name: UTF-8 components joined with "/" (the path itself when the same)
  std::uint32_t path_size = 0;
  std::uint32_t name_size = 0;
  Unstorable unstorable = Unstorable::no;
};

// Component by component, each name by its UTF-8 bytes: the names compared with "/" below
// every other byte (no name holds a NUL).
inline bool name_before(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned x = a[i] == '/' ? 0u : static_cast<unsigned char>(a[i]);
    unsigned y = b[i] == '/' ? 0u : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The files a walk found: records of a few words and one text for every path and name, since
// a folder of 300,000 files would otherwise hold several strings and vectors per file.
struct Walk {
  std::vector<Item> items;
  std::string text;
  std::uint64_t bytes = 0;  // the listed sizes added up
  // The links it passed by, never followed, and the first few of their paths in archive order.
  std::uint64_t links = 0;
  std::vector<std::string> first_links;

  void note_link(std::string name) {
    ++links;
    auto at = std::upper_bound(first_links.begin(), first_links.end(), name, name_before);
    if (at - first_links.begin() >= static_cast<std::ptrdiff_t>(kLeftOutPathsKept)) return;
    first_links.insert(at, std::move(name));
    if (first_links.size() > kLeftOutPathsKept) first_links.pop_back();
  }

  std::string_view path(const Item& item) const { return std::string_view(text).substr(item.path_at, item.path_size); }
  std::string_view name(const Item& item) const { return std::string_view(text).substr(item.name_at, item.name_size); }
};

// The files of the server folder to archive, sorted into archive order, the ones whose name
// cannot be stored marked.
Walk walk_server_folder(const platform::Folder& root);

// The archive written from the walk's list under a temporary name in the backups folder, the
// files left out named in the report. The file is kept on failure too: the driver lets it go
// (and so removes it) once world saving is back on.
struct Archiving {
  std::optional<platform::PendingFile> pending;
  std::optional<BackupError> failure;
  std::uint64_t archived = 0;  // files written whole
};
Archiving write_archive(const Creation& run, const Walk& files, const std::string& archive_name, BackupReport& report);

// The archive written, measured, hashed and read back, and forced to disk.
struct Checked {
  std::uint64_t size = 0;
  std::string sha256;
};
BackupResult<Checked> check_written_archive(const Creation& run, const platform::PendingFile& pending);

// The manifest written under its temporary name, then the archive and the manifest renamed into
// place. An archive is never left without the manifest that describes it.
BackupResult<void> put_in_place(const Creation& run, const Backup& backup,
                                std::optional<platform::PendingFile>& pending);

}  // namespace varn::backup::detail
