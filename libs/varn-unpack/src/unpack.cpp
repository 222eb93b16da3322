/*
 * Unpacks a package into a folder by reading it twice: the first pass checks the entries and
 * builds a plan, the second writes what the plan says. Each pass opens the package anew through
 * open_package, and libarchive then pulls the bytes it needs through the callbacks of
 * PackageSource. next_entry steps from header to header and write_file copies one entry's data to
 * disk. The first failure ends the work as a Fault that names the step. Files finished before a
 * failure in the second pass are left in place.
 */
#include "varn/unpack/unpack.hpp"

#include "varn/platform/file_io.hpp"
#include "varn/platform/output_file.hpp"
#include "varn/platform/read_only_file.hpp"
#include "varn/zip/entry_name.hpp"

#include "archive_library.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>

namespace varn::unpack {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlockBytes = 64 * 1024;
// A downloaded package holds only names every system can make: the strictest rule.
constexpr platform::NameRule kPackageNameRule = platform::NameRule::windows;

using detail::Archive;

// The free function is known only once the library is loaded, so the deleter carries its pointer.
// unique_ptr does not call a deleter for a null reader.
struct ReaderDeleter {
  decltype(Archive::read_free) free;
  void operator()(archive* reader) const { free(reader); }
};

// What the reader reads through: the package file at an offset of the reader's own, in blocks,
// skipped and sought by moving the offset (a seekable zip reads its directory at the end first).
struct PackageSource {
  explicit PackageSource(const Archive& library) : la(library) {}

  // Held by reference, so the table must outlive the source; unpack_package passes the one kept
  // for the whole process.
  const Archive& la;
  platform::ReadOnlyFile file;
  std::uint64_t offset = 0;
  // The reader is handed a pointer into this block and uses it until it asks for the next one, so
  // the block belongs to the source and not to a single read.
  std::unique_ptr<std::byte[]> block = std::make_unique_for_overwrite<std::byte[]>(kBlockBytes);

  static la_ssize_t read(archive* reader, void* state, const void** buffer) {
    auto& source = *static_cast<PackageSource*>(state);
    auto got = source.file.read_at(source.offset, std::span(source.block.get(), kBlockBytes));
    if (!got) {
      // The message is stored in the reader, where reader_fault finds it again through
      // error_string. EIO stands in when the error carries no system code.
      source.la.set_error(reader, got.error().os_code().value_or(EIO), "Error reading the package: %s",
                          got.error().message().c_str());
      return ARCHIVE_FATAL;
    }
    // The offset moves by what was really read, so a short block loses nothing. A count of 0 tells
    // libarchive that the data has ended.
    source.offset += got.value();
    *buffer = source.block.get();
    return static_cast<la_ssize_t>(got.value());
  }
  static la_int64_t skip(archive*, void* state, la_int64_t request) {
    auto& source = *static_cast<PackageSource*>(state);
    // An answer of 0 means nothing was skipped, and libarchive then reads its way forward instead.
    if (request <= 0) return 0;
    source.offset += static_cast<std::uint64_t>(request);
    return request;
  }
  // Gives libarchive the new position counted from the start of the file. For a file of 1000
  // bytes, SEEK_END with -22 gives 1000 - 22 = 978; SEEK_SET leaves the base at 0.
  static la_int64_t seek(archive* reader, void* state, la_int64_t offset, int whence) {
    auto& source = *static_cast<PackageSource*>(state);
    la_int64_t base = 0;
    if (whence == SEEK_CUR) {
      base = static_cast<la_int64_t>(source.offset);
    } else if (whence == SEEK_END) {
      auto size = source.file.size();
      if (!size) {
        source.la.set_error(reader, size.error().os_code().value_or(EIO), "Error seeking in the package: %s",
                            size.error().message().c_str());
        return ARCHIVE_FATAL;
      }
      base = static_cast<la_int64_t>(size.value());
    }
    // Checked while the numbers are still signed: a position of -1 cast to unsigned would become a
    // huge offset.
    if (base + offset < 0) {
      source.la.set_error(reader, EINVAL, "Error seeking in the package");
      return ARCHIVE_FATAL;
    }
    source.offset = static_cast<std::uint64_t>(base + offset);
    return static_cast<la_int64_t>(source.offset);
  }
};

// The open package: the file stays open for as long as the reader reads it.
struct OpenPackage {
  // The reader holds the source's bare address as callback data. The unique_ptr keeps that address
  // the same when an OpenPackage is moved, and as members are destroyed in reverse order, the
  // reader is freed before the source it reads through. Keep this order.
  std::unique_ptr<PackageSource> source;
  std::unique_ptr<archive, ReaderDeleter> reader;
};

// The fields after the name start out empty; the callers that know a cause fill in the one that
// holds it.
Fault fault(Step step, std::string entry = {}) { return Fault{step, std::move(entry), {}, std::nullopt, {}}; }

Fault reader_fault(const Archive& la, Step step, archive* reader) {
  Fault f = fault(step);
  const char* text = la.error_string(reader);
  // libarchive gives null when it has recorded no message.
  if (text) f.reader_text = text;
  return f;
}

Fault io_fault(Step step, platform::IoError error, std::string entry) {
  Fault f = fault(step, std::move(entry));
  f.io = std::move(error);
  return f;
}

// The file is opened before the reader is made, so a missing package is reported as Step::opening
// with the system's code and not as a damaged archive.
Result<OpenPackage, Fault> open_package(const Archive& la, const fs::path& path, const Rules& rules) {
  OpenPackage open{nullptr, {nullptr, ReaderDeleter{la.read_free}}};
  std::error_code error;
  open.source = std::make_unique<PackageSource>(la);
  open.source->file = platform::ReadOnlyFile::open(path, error);
  if (!open.source->file.is_open()) {
    Fault f = fault(Step::opening);
    f.code = error;
    return f;
  }
  open.reader.reset(la.read_new());
  if (!open.reader) return fault(Step::starting);
  archive* reader = open.reader.get();
  // Only the package formats, so nothing else the reader knows is ever parsed.
  la.read_support_filter_gzip(reader);
  la.read_support_format_tar(reader);
  // Without this call a zip matches no known format, so it ends at read_open1 below as
  // Step::not_an_archive.
  if (rules.zip_too) la.read_support_format_zip_seekable(reader);
  la.read_set_read_callback(reader, &PackageSource::read);
  la.read_set_skip_callback(reader, &PackageSource::skip);
  la.read_set_seek_callback(reader, &PackageSource::seek);
  la.read_set_callback_data(reader, open.source.get());
  // Opening already reads the first blocks to recognise the format, so the callbacks and their
  // data have to be set before it.
  if (la.read_open1(reader) != ARCHIVE_OK) {
    return reader_fault(la, Step::not_an_archive, reader);
  }
  return open;
}

enum class EntryKind { folder, file, other };

// What the first pass decided about one entry. The second pass acts on this alone and takes only
// the name, for comparison, and the file data from the reader.
struct PlannedEntry {
  std::string name;
  fs::path place;
  EntryKind kind;
  fs::perms execute_bits;
};

// Next header, or nothing at the end.
Result<archive_entry*, Fault> next_entry(const Archive& la, archive* reader) {
  archive_entry* entry = nullptr;
  const int status = la.read_next_header(reader, &entry);
  if (status == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
  // Error codes get lower as they get worse: ARCHIVE_WARN is -20, ARCHIVE_FAILED -25 and
  // ARCHIVE_FATAL -30. An entry with a mere warning is therefore still used.
  if (status < ARCHIVE_WARN) return reader_fault(la, Step::unreadable_entry, reader);
  return entry;
}

// The UTF-8 form is null when the stored name cannot be converted, and the name as stored is used
// then. The result may still be null. Both passes get their names here, so they compare like with
// like.
const char* entry_name(const Archive& la, archive_entry* entry) {
  const char* name = la.entry_pathname_utf8(entry);
  return name ? name : la.entry_pathname(entry);
}

// Hard links are tested first because they can carry the type of a regular file and would
// otherwise be planned as one. Next, a name that reads as a folder's counts for more than the
// stated type. Symbolic links, devices and the like end up as `other`.
EntryKind kind_of(const Archive& la, archive_entry* entry, std::string_view name) {
  if (la.entry_hardlink(entry) != nullptr) return EntryKind::other;
  if (zip::is_folder_entry_name(name, kPackageNameRule)) return EntryKind::folder;
  switch (la.entry_filetype(entry)) {
    case AE_IFDIR:
      return EntryKind::folder;
    case AE_IFREG:
      return EntryKind::file;
    default:
      return EntryKind::other;
  }
}

// Picks out the three execute bits and drops the rest of the mode: 0755 gives all three, 0644
// gives none.
fs::perms execute_bits_of(const Archive& la, archive_entry* entry) {
  const auto mode = la.entry_perm(entry);
  fs::perms bits = fs::perms::none;
  if (mode & 0100) bits |= fs::perms::owner_exec;
  if (mode & 0010) bits |= fs::perms::group_exec;
  if (mode & 0001) bits |= fs::perms::others_exec;
  return bits;
}

// `budget`: how many more bytes the package may unpack to.
Result<void, Fault> write_file(const Archive& la, archive* reader, const PlannedEntry& entry, std::vector<char>& buffer,
                               std::uint64_t& budget) {
  // A package may hold a file without an entry for its folder, so the parents are made here too.
  if (auto error = platform::create_folders(entry.place.parent_path()))
    return io_fault(Step::creating_folder, *error, entry.name);
  platform::OutputFile out;
  if (auto error = platform::OutputFile::create(entry.place, out))
    return io_fault(Step::creating_file, *error, entry.name);
  for (;;) {
    const la_ssize_t count = la.read_data(reader, buffer.data(), buffer.size());
    if (count < 0) {
      Fault f = reader_fault(la, Step::damaged_entry, reader);
      f.entry = entry.name;
      return f;
    }
    if (count == 0) break;
    // Counts the bytes really unpacked, not the size a header claims, and does so before they are
    // written. With 100 left, a block of 60 leaves 40 and a following block of 50 is refused.
    // Comparing first also keeps the unsigned subtraction from wrapping.
    if (static_cast<std::uint64_t>(count) > budget) return fault(Step::too_large, entry.name);
    budget -= static_cast<std::uint64_t>(count);
    if (auto error = out.write_all(std::span<const char>(buffer.data(), static_cast<std::size_t>(count))))
      return io_fault(Step::writing_file, *error, entry.name);
  }
  // Closing can be the moment a failed write shows, so its error counts as a writing error.
  if (auto error = out.close()) return io_fault(Step::writing_file, *error, entry.name);
  if (entry.execute_bits != fs::perms::none) {
    std::error_code error;
    // `add` leaves the other permissions as they were when the file was created.
    fs::permissions(entry.place, entry.execute_bits, fs::perm_options::add, error);
    if (error) {
      Fault f = fault(Step::making_runnable, entry.name);
      f.code = error;
      return f;
    }
  }
  return {};
}

}  // namespace

Result<Unpacked, Fault> unpack_package(const fs::path& package, const fs::path& destination, const Rules& rules) {
  auto library = detail::archive_library();
  if (!library) {
    Fault f = fault(Step::missing_library);
    f.reader_text = std::move(library).error();
    return f;
  }
  const Archive& la = **library;

  // First pass: every name is checked before anything is written.
  std::vector<PlannedEntry> plan;
  {
    auto open = open_package(la, package, rules);
    if (!open) return std::move(open).error();
    for (;;) {
      auto next = next_entry(la, open->reader.get());
      if (!next) return std::move(next).error();
      archive_entry* entry = *next;
      if (!entry) break;
      const char* name = entry_name(la, entry);
      if (!name) return fault(Step::nameless_entry);
      auto place = zip::entry_place(destination, name, kPackageNameRule);
      if (!place) return fault(Step::unsafe_name, name);
      const EntryKind kind = kind_of(la, entry, name);
      if (kind == EntryKind::other && !rules.skip_other_entries) return fault(Step::other_entry, name);
      // The plan keeps its own copy of the name, as libarchive's pointer lasts only until the next
      // header is read.
      plan.push_back({name, *place, kind, execute_bits_of(la, entry)});
    }
  }

  // Second pass, in the same order. A reader that sees other entries this time must not
  // write them unchecked.
  auto open = open_package(la, package, rules);
  if (!open) return std::move(open).error();
  archive* reader = open->reader.get();
  Unpacked unpacked;
  // One budget for the whole package: each file uses up part of what the next ones may take.
  std::uint64_t budget = rules.max_bytes;
  std::vector<char> buffer(kBlockBytes);
  for (const PlannedEntry& planned : plan) {
    auto next = next_entry(la, reader);
    if (!next) return std::move(next).error();
    archive_entry* entry = *next;
    const char* name = entry ? entry_name(la, entry) : nullptr;
    // A package that ends early gives a null entry and so a null name, and stops here like one
    // whose names differ.
    if (!name || planned.name != name) return fault(Step::changed);
    switch (planned.kind) {
      case EntryKind::folder:
        if (auto error = platform::create_folders(planned.place))
          return io_fault(Step::creating_folder, *error, planned.name);
        break;
      case EntryKind::file:
        if (auto written = write_file(la, reader, planned, buffer, budget); !written) return std::move(written).error();
        break;
      case EntryKind::other:
        // Its data needs no reading: asking for the next header moves past it.
        unpacked.skipped.push_back(planned.name);
        break;
    }
  }
  return unpacked;
}

}  // namespace varn::unpack
