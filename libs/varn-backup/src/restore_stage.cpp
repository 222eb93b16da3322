// The archive unpacked into the staging folder, every name checked before anything is written,
// and each file found there afterwards as a regular file.
#include "restore_steps.hpp"
#include "saturating.hpp"

#include "varn/platform/file_system.hpp"
#include "varn/platform/new_file.hpp"
#include "varn/zip/entry_name.hpp"

#include <set>

namespace varn::backup::detail {
namespace {

using platform::FolderChain;
using platform::IoError;

BackupError entry_failure(const zip::EntryError& e) {
  if (e.kind() == zip::EntryError::Kind::io) {
    return BackupError::io(IoError::custom(platform::IoErrorKind::other, e.what()));
  }
  return BackupError::damaged(e.what());
}

// Names a restore never writes at the top level: what backups never hold, and its own folders.
// An entry's name split into the components it is written at; refused names give UnsafePath.
BackupResult<std::optional<Components>> plan_entry(const zip::Reader& reader, std::size_t index, bool& folder) {
  zip::EntryInfo info;
  try {
    info = reader.entry(index);
  } catch (const zip::EntryError& e) {
    return BackupError::damaged(e.what());
  }
  auto components = zip::split_entry_name(info.name);
  if (!components) return BackupError::unsafe_path();
  folder = zip::is_folder_entry_name(info.name);
  if (components->empty() && !folder) return BackupError::unsafe_path();
  // The backups folder, the folders a backup never holds (the snapshot could not bring them
  // back) and the restore's own folders are never written.
  if (!components->empty() && is_reserved_top_level_name(components->front())) return BackupError::unsafe_path();
  if (components->empty()) return std::optional<Components>();
  return std::optional<Components>(std::move(*components));
}

// The distinct top-level names of the archive, sorted by their bytes, once every entry's name
// has passed.
BackupResult<std::vector<std::string>> plan_all(const zip::Reader& reader) {
  std::set<std::string> top_level;
  for (std::size_t i = 0; i < reader.entry_count(); ++i) {
    bool folder = false;
    auto planned = plan_entry(reader, i, folder);
    if (!planned) return planned.error();
    if (planned.value()) top_level.insert(planned.value()->front());
  }
  return std::vector<std::string>(top_level.begin(), top_level.end());
}

// The file of entry `index` written at `components` below the chain's root; the bytes written.
BackupResult<std::uint64_t> write_file(const zip::Reader& reader, std::size_t index, const Components& components,
                                       FolderChain& chain, const RestoreOptions& options) {
  auto parent = chain.at(components, components.size() - 1, true);
  if (!parent) return BackupError::io(parent.error());
  const std::string& name = components.back();
  auto created = platform::NewFile::create_at(*parent.value(), name);
  if (!created && created.error().os_code() == EEXIST) {
    // The same name twice in one archive: the later entry wins, as it would in any unpacking.
    if (auto removed = platform::remove_file_at(*parent.value(), name); !removed) {
      return BackupError::io(removed.error());
    }
    created = platform::NewFile::create_at(*parent.value(), name);
  }
  if (!created) return BackupError::io(created.error());
  std::optional<IoError> write_error;
  std::uint64_t written = 0;
  try {
    std::uint64_t declared = reader.entry(index).size;
    // No more than the directory declares: a forged archive cannot fill the disk.
    reader.read(
        index,
        [&](std::span<const std::byte> chunk) {
          if (write_error) return;
          auto wrote = created.value().write_all(std::span(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
          if (!wrote) write_error = wrote.error();
          written += chunk.size();
        },
        declared);
  } catch (const zip::EntryError& e) {
    return entry_failure(e);
  }
  if (!write_error) write_error = fault_at(options, RestorePoint::file_written, join(components));
  if (write_error) return BackupError::io(*write_error);
  if (auto closed = created.value().close(); !closed) return BackupError::io(closed.error());
  return written;
}

}  // namespace

BackupResult<zip::Reader> read_archive(const platform::RegularFile& file) {
  try {
    return zip::Reader::open(file);
  } catch (const zip::ArchiveError& e) {
    return BackupError::damaged(e.what());
  }
}

// Every name is checked before anything is written; then each file is written into the staging
// folder (held open since it was made) and, once all are written, the whole file system is
// synced once: nothing is moved into the server folder before its data is on disk.
BackupResult<Unpacked> extract_to_staging(const Backup& backup, const zip::Reader& reader,
                                          const platform::Folder& staging, const RestoreProgressFn& progress,
                                          const RestoreOptions& options) {
  auto top_level = plan_all(reader);
  if (!top_level) return top_level.error();
  std::size_t count = reader.entry_count();
  Unpacked out;
  FolderChain chain(staging);
  std::uint64_t bytes_done = 0;
  for (std::size_t i = 0; i < count; ++i) {
    bool folder = false;
    auto planned = plan_entry(reader, i, folder);
    if (!planned) return planned.error();
    if (!planned.value()) continue;
    const Components& components = *planned.value();
    if (folder) {
      if (auto made = chain.at(components, components.size(), true); !made) return BackupError::io(made.error());
      continue;
    }
    auto written = write_file(reader, i, components, chain, options);
    if (!written) return written.error();
    ++out.files;
    bytes_done = saturating_add(bytes_done, written.value());
    if (progress) {
      progress(RestoreStep::extracting,
               BackupProgress{BackupPhase::archiving, out.files, count, bytes_done, backup.uncompressedBytes});
    }
  }
  if (auto synced = platform::sync_file_system(staging); !synced) return BackupError::io(synced.error());
  out.top_level = std::move(top_level.value());
  return out;
}

// No link is followed on the way.
BackupResult<void> check_extracted(const zip::Reader& reader, const platform::Folder& staging,
                                   const RestoreOptions& options) {
  FolderChain chain(staging);
  for (std::size_t i = 0; i < reader.entry_count(); ++i) {
    bool folder = false;
    auto planned = plan_entry(reader, i, folder);
    if (!planned) return planned.error();
    if (folder || !planned.value()) continue;
    const Components& components = *planned.value();
    bool present = false;
    if (auto parent = chain.at(components, components.size() - 1, false)) {
      auto kind = platform::entry_kind_at(*parent.value(), components.back());
      present = kind && kind.value() == platform::ListedKind::regular_file;
    }
    std::string path = join(components);
    if (fault_at(options, RestorePoint::files_checked, path)) present = false;
    if (!present) return BackupError::damaged(path + " did not survive extraction");
  }
  return {};
}

}  // namespace varn::backup::detail
