#include "varn/runtime/archive.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/file_io.hpp"
#include "varn/platform/output_file.hpp"
#include "varn/platform/read_only_file.hpp"
#include "varn/zip/entry_name.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varn::runtime {
namespace {

constexpr std::string_view kLogTarget = "varn_runtime";

struct ReaderDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

// The open package: the file stays open for as long as the reader reads it.
struct OpenArchive {
  platform::ReadOnlyFile file;
  std::unique_ptr<archive, ReaderDeleter> reader;
};

std::string reader_message(archive* reader, std::string_view fallback) {
  const char* text = archive_error_string(reader);
  return text && *text ? std::string(text) : std::string(fallback);
}

RuntimeResult<OpenArchive> open_archive(const std::filesystem::path& path) {
  OpenArchive open;
  std::error_code error;
  open.file = platform::ReadOnlyFile::open(path, error);
  if (!open.file.is_open()) return RuntimeError::io(platform::IoError::from_error_code(error));
  open.reader.reset(archive_read_new());
  if (!open.reader) return RuntimeError::unpack("out of memory");
  archive* reader = open.reader.get();
  // Only the two package formats, so nothing else the reader knows is ever parsed.
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  archive_read_support_format_zip_seekable(reader);
  if (archive_read_open_fd(reader, open.file.descriptor(), 64 * 1024) != ARCHIVE_OK) {
    return RuntimeError::unpack(reader_message(reader, "not a readable archive"));
  }
  return open;
}

enum class EntryKind { folder, file, not_created };

struct PlannedEntry {
  std::string name;
  std::filesystem::path place;
  EntryKind kind;
  std::filesystem::perms execute_bits;
};

const char* entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  return name ? name : archive_entry_pathname(entry);
}

// Next header, or nothing at the end. Fails as Unpack when the header cannot be read.
RuntimeResult<archive_entry*> next_entry(archive* reader) {
  archive_entry* entry = nullptr;
  int status = archive_read_next_header(reader, &entry);
  if (status == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
  if (status < ARCHIVE_WARN) return RuntimeError::unpack(reader_message(reader, "unreadable entry"));
  return entry;
}

EntryKind kind_of(archive_entry* entry, std::string_view name) {
  if (archive_entry_hardlink(entry) != nullptr) return EntryKind::not_created;
  if (name.ends_with('/') || name.ends_with('\\')) return EntryKind::folder;
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      return EntryKind::folder;
    case AE_IFREG:
      return EntryKind::file;
    default:
      return EntryKind::not_created;
  }
}

std::filesystem::perms execute_bits_of(archive_entry* entry) {
  using std::filesystem::perms;
  auto mode = archive_entry_perm(entry);
  perms bits = perms::none;
  if (mode & 0100) bits |= perms::owner_exec;
  if (mode & 0010) bits |= perms::group_exec;
  if (mode & 0001) bits |= perms::others_exec;
  return bits;
}

RuntimeStatus too_large(std::uint64_t limit) {
  return RuntimeError::unpack("the archive unpacks to more than " + std::to_string(limit) +
                              " bytes, far more than a package of its size holds");
}

// `budget`: how many more bytes the archive may unpack to; counted as data comes out, since
// the sizes its headers declare may lie.
RuntimeStatus write_file(archive* reader, const PlannedEntry& entry, std::vector<char>& buffer, std::uint64_t& budget,
                         std::uint64_t limit) {
  if (auto error = platform::create_folders(entry.place.parent_path())) return RuntimeError::io(*error);
  platform::OutputFile out;
  if (auto error = platform::OutputFile::create(entry.place, out)) return RuntimeError::io(*error);
  for (;;) {
    la_ssize_t count = archive_read_data(reader, buffer.data(), buffer.size());
    if (count < 0) {
      return RuntimeError::io(platform::IoError::custom(platform::IoErrorKind::invalid_data,
                                                        reader_message(reader, "damaged archive entry")));
    }
    if (count == 0) break;
    if (static_cast<std::uint64_t>(count) > budget) return too_large(limit);
    budget -= static_cast<std::uint64_t>(count);
    if (auto error = out.write_all(std::span<const char>(buffer.data(), static_cast<std::size_t>(count)))) {
      return RuntimeError::io(*error);
    }
  }
  if (auto error = out.close()) return RuntimeError::io(*error);
  if (entry.execute_bits != std::filesystem::perms::none) {
    std::error_code error;
    std::filesystem::permissions(entry.place, entry.execute_bits, std::filesystem::perm_options::add, error);
    if (error) return RuntimeError::io(platform::IoError::from_error_code(error));
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t unpacked_size_limit(std::uint64_t package_bytes) {
  constexpr std::uint64_t kRatio = 16;
  constexpr std::uint64_t kFloor = 16ull << 20;  // a tiny package's headers alone outweigh it
  constexpr std::uint64_t kCeiling = 2ull << 30;
  if (package_bytes >= kCeiling / kRatio) return kCeiling;
  return std::max(package_bytes * kRatio, kFloor);
}

RuntimeStatus unpack_runtime_archive(const std::filesystem::path& archive_path,
                                     const std::filesystem::path& destination) {
  // First pass: every name is checked before anything is written.
  std::vector<PlannedEntry> plan;
  {
    auto open = open_archive(archive_path);
    if (!open) return open.error();
    for (;;) {
      auto next = next_entry(open.value().reader.get());
      if (!next) return next.error();
      archive_entry* entry = next.value();
      if (!entry) break;
      const char* name = entry_name(entry);
      if (!name) return RuntimeError::unpack("an entry has no readable name");
      // A downloaded package holds only names every system can make: the strictest rule.
      auto place = zip::entry_place(destination, name, platform::NameRule::windows);
      if (!place) return RuntimeError::unsafe_archive();
      plan.push_back({name, *place, kind_of(entry, name), execute_bits_of(entry)});
    }
  }

  // Second pass, in the same order. The package is our own file, but a reader that sees
  // other entries this time must not write them unchecked.
  auto open = open_archive(archive_path);
  if (!open) return open.error();
  archive* reader = open.value().reader.get();
  std::error_code size_error;
  const std::uint64_t package_bytes = std::filesystem::file_size(archive_path, size_error);
  if (size_error) return RuntimeError::io(platform::IoError::from_error_code(size_error));
  const std::uint64_t limit = unpacked_size_limit(package_bytes);
  std::uint64_t budget = limit;
  std::vector<char> buffer(64 * 1024);
  for (const PlannedEntry& planned : plan) {
    auto next = next_entry(reader);
    if (!next) return next.error();
    archive_entry* entry = next.value();
    const char* name = entry ? entry_name(entry) : nullptr;
    if (!name || planned.name != name) return RuntimeError::unpack("the archive changed while it was unpacked");
    switch (planned.kind) {
      case EntryKind::folder:
        if (auto error = platform::create_folders(planned.place)) return RuntimeError::io(*error);
        break;
      case EntryKind::file:
        if (auto error = write_file(reader, planned, buffer, budget, limit)) return error;
        break;
      case EntryKind::not_created:
        log::debug(kLogTarget, "archive entry not created", {{"name", planned.name}});
        break;
    }
  }
  return std::nullopt;
}

}  // namespace varn::runtime
