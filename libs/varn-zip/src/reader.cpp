/*
 * Opens a zip archive through libzip, looks up its entries and streams one entry's unpacked bytes
 * to a callback, checking size and CRC on the way. Reader::open wraps a duplicate of the caller's
 * file handle in a FileSource, which libzip calls back for its reads and seeks; Impl owns the
 * zip_t, and discarding that also frees the FileSource. Lookups go by entry index, so find or
 * names comes first and entry, read or read_all takes the index. Failures to open are thrown as
 * ArchiveError, failures on one entry as EntryError, both built from libzip's codes by the two
 * mapping functions.
 */
#include "varn/zip/reader.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace varn::zip {

namespace {

std::string prefix(ArchiveError::Kind kind) {
  switch (kind) {
    case ArchiveError::Kind::invalid:
      return "invalid Zip archive: ";
    case ArchiveError::Kind::unsupported:
      return "unsupported Zip archive: ";
    case ArchiveError::Kind::io:
      return "i/o error: ";
  }
  // Reached only for a value that none of the cases names; the reason then stands without a
  // prefix.
  return "";
}

// strerror(0) would describe success, so an error without a system code gets the fallback text:
// (0, "seek failed") gives "seek failed".
std::string system_reason(int system_error, const char* fallback) {
  return system_error != 0 ? std::string(std::strerror(system_error)) : std::string(fallback);
}

// Only the seek, tell and read cases use system_error. A code without a case of its own becomes an
// io error with libzip's own text.
ArchiveError open_error(int code, int system_error) {
  using Kind = ArchiveError::Kind;
  switch (code) {
    case ZIP_ER_NOZIP:
      return {Kind::invalid, "Could not find EOCD"};
    case ZIP_ER_INCONS:
      return {Kind::invalid, "the central directory is inconsistent"};
    case ZIP_ER_CRC:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_EOF:
      return {Kind::invalid, "the archive ends before its central directory"};
    case ZIP_ER_MULTIDISK:
      return {Kind::unsupported, "multi-disk archives are not supported"};
    case ZIP_ER_COMPNOTSUPP:
      return {Kind::unsupported, "compression method not supported"};
    case ZIP_ER_ENCRNOTSUPP:
      return {Kind::unsupported, "encryption method not supported"};
    case ZIP_ER_OPNOTSUPP:
      return {Kind::unsupported, "operation not supported"};
    case ZIP_ER_SEEK:
      return {Kind::io, system_reason(system_error, "seek failed")};
    case ZIP_ER_TELL:
      return {Kind::io, system_reason(system_error, "tell failed")};
    case ZIP_ER_READ:
      return {Kind::io, system_reason(system_error, "read failed")};
    case ZIP_ER_MEMORY:
      return {Kind::io, "out of memory"};
    default: {
      zip_error_t e;
      zip_error_init_with_code(&e, code);
      // The text can belong to the zip_error_t, so it is copied before zip_error_fini releases it.
      std::string reason = zip_error_strerror(&e);
      zip_error_fini(&e);
      return {Kind::io, reason};
    }
  }
}

// Reads both codes and text out of the live libzip error, so callers must build the exception
// before they close the file that owns it.
EntryError read_error(zip_error_t* error) {
  using Kind = EntryError::Kind;
  int code = zip_error_code_zip(error);
  switch (code) {
    case ZIP_ER_CRC:
      return {Kind::crc_mismatch, "entry data does not match its crc-32"};
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
      return {Kind::io, "i/o error: " + system_reason(zip_error_code_system(error), "read failed")};
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return {Kind::encrypted, "entry is encrypted"};
    case ZIP_ER_COMPNOTSUPP:
      return {Kind::unsupported_method, "unsupported compression method"};
    default:
      return {Kind::damaged, std::string("entry data is damaged: ") + zip_error_strerror(error)};
  }
}

int os_code_of(const platform::IoError& error) { return error.os_code().value_or(0); }

// libzip reads the archive through this source, by offset on the reader's own handle, so nothing
// moves the position of the file it was opened on. Reads of a block or more go straight into
// libzip's buffer; the small ones (an entry's local header, 30 bytes and its name) are served
// from one block read ahead, so an archive of many small entries costs no system call each.
class FileSource {
 public:
  FileSource(platform::ReadOnlyFile file, std::uint64_t size) : file_(std::move(file)), size_(size) {
    zip_error_init(&error_);
  }
  ~FileSource() { zip_error_fini(&error_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // The C callback given to zip_source_function_create; state is the FileSource allocated in
  // Reader::open.
  static zip_int64_t call(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<FileSource*>(state)->handle(data, length, command);
  }

 private:
  // A failing command returns -1 and leaves the cause in error_, which libzip fetches afterwards
  // with ZIP_SOURCE_ERROR.
  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        // Only the position is reset. The cached block stays usable because it is keyed by file
        // offset, not by position.
        offset_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // The position moves here and not in read(), so a failed read leaves it where it was. A
        // count of 0 tells libzip the data has ended.
        auto got = read(std::span(static_cast<std::byte*>(data), static_cast<std::size_t>(length)));
        if (!got) {
          zip_error_set(&error_, ZIP_ER_READ, os_code_of(got.error()));
          return -1;
        }
        offset_ += got.value();
        return static_cast<zip_int64_t>(got.value());
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) {
          zip_error_set(&error_, ZIP_ER_INVAL, 0);
          return -1;
        }
        auto* st = static_cast<zip_stat_t*>(data);
        // Only the size is marked valid; libzip treats the other fields as unknown.
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_FREE:
        // libzip owns this object once the source exists, so this is its normal end; nothing may
        // touch it afterwards.
        delete this;
        return 0;
      case ZIP_SOURCE_SEEK: {
        // Resolves start, current and end relative seeks against offset_ and size_, and fills
        // error_ itself when the target is out of range.
        zip_int64_t to = zip_source_seek_compute_offset(offset_, size_, data, length, &error_);
        if (to < 0) return -1;
        offset_ = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(offset_);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;  // an empty file is no archive, not an archive without entries
      case ZIP_SOURCE_SUPPORTS:
        // ACCEPT_EMPTY has to be listed here or libzip would not ask, and would open an empty file
        // as an archive without entries.
        return ZIP_SOURCE_SUPPORTS_SEEKABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // Reads at offset_ without moving it. A 30-byte read at 5000 loads the block from 5000; 20 bytes
  // at 5030 are then copied from index 30 of the block; 30 bytes at 9080 would pass 9096, so the
  // block is loaded again from 9080.
  Result<std::size_t, platform::IoError> read(std::span<std::byte> out) {
    if (out.size() >= kBlockBytes) return file_.read_at(offset_, out);
    if (offset_ < block_start_ || offset_ + out.size() > block_start_ + block_size_) {
      auto got = file_.read_at(offset_, block_);
      if (!got) return got;
      block_start_ = offset_;
      block_size_ = got.value();
    }
    // Near the end of the file the block can hold less than was asked, and the result is then a
    // short read.
    const std::size_t n = std::min<std::size_t>(out.size(), block_start_ + block_size_ - offset_);
    std::memcpy(out.data(), block_.data() + (offset_ - block_start_), n);
    return n;
  }

  static constexpr std::size_t kBlockBytes = 4096;
  platform::ReadOnlyFile file_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::array<std::byte, kBlockBytes> block_;
  std::uint64_t block_start_ = 0;
  // Zero marks the block as empty, so the first small read loads it and the uninitialised array is
  // never copied from.
  std::size_t block_size_ = 0;
  zip_error_t error_;
};

}  // namespace

ArchiveError::ArchiveError(Kind kind, const std::string& reason)
    : std::runtime_error(prefix(kind) + reason), kind_(kind) {}

EntryError::EntryError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

struct Reader::Impl {
  // Owned here. zip_discard closes the archive without writing and releases its source, and with
  // it the FileSource.
  zip_t* archive = nullptr;
  ~Impl() {
    if (archive) zip_discard(archive);
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined where Impl is complete. A moved-from reader has no Impl
// and may only be assigned to or destroyed.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Reader Reader::open(const platform::ReadOnlyFile& file) {
  auto copy = file.duplicate();
  if (!copy) throw ArchiveError(ArchiveError::Kind::io, std::strerror(os_code_of(copy.error())));
  auto size = copy.value().size();
  if (!size) throw ArchiveError(ArchiveError::Kind::io, std::strerror(os_code_of(size.error())));
  // A raw pointer because ownership passes to libzip: until the source is created a failure must
  // delete it by hand, after that ZIP_SOURCE_FREE does.
  auto* state = new FileSource(std::move(copy).value(), size.value());
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&FileSource::call, state, &error);
  if (!source) {
    delete state;
    zip_error_fini(&error);
    throw ArchiveError(ArchiveError::Kind::io, "out of memory");
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    // The codes are read before zip_error_fini resets the error. A failed open leaves the source
    // with the caller, hence the zip_source_free below.
    ArchiveError failure = open_error(zip_error_code_zip(&error), zip_error_code_system(&error));
    zip_error_fini(&error);
    zip_source_free(source);  // frees the state too
    throw failure;
  }
  zip_error_fini(&error);
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;
  return Reader(std::move(impl));
}

std::size_t Reader::entry_count() const {
  zip_int64_t n = zip_get_num_entries(impl_->archive, 0);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::vector<std::string> Reader::names() const {
  std::vector<std::string> out;
  std::size_t n = entry_count();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(impl_->archive, i, ZIP_FL_ENC_RAW);
    // A missing name becomes an empty string rather than being skipped, so position i in the
    // result is still entry i.
    out.emplace_back(name ? name : "");
  }
  return out;
}

// A linear scan over the raw names; when a name occurs twice, the lowest index wins.
std::optional<std::size_t> Reader::find(std::string_view name) const {
  // Names can hold any bytes, so compare them ourselves rather than through a C string.
  std::size_t n = entry_count();
  for (std::size_t i = 0; i < n; ++i) {
    const char* stored = zip_get_name(impl_->archive, i, ZIP_FL_ENC_RAW);
    if (stored && std::string_view(stored) == name) return i;
  }
  return std::nullopt;
}

EntryInfo Reader::entry(std::size_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // An index past the last entry fails here and is reported as damaged.
  if (zip_stat_index(impl_->archive, index, ZIP_FL_ENC_RAW, &st) != 0)
    throw EntryError(EntryError::Kind::damaged, "entry data is damaged: no such entry");
  EntryInfo info;
  info.name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
  info.size = st.size;
  info.compressed_size = st.comp_size;
  info.crc = st.crc;
  info.method = static_cast<std::uint16_t>(st.comp_method);
  info.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  return info;
}

// Chunks reach the sink before the final size and CRC checks, so a caller must treat them as
// provisional until read returns without throwing.
void Reader::read(std::size_t index, const std::function<void(std::span<const std::byte>)>& sink,
                  std::uint64_t max_bytes) const {
  EntryInfo info = entry(index);
  if (info.encrypted) throw EntryError(EntryError::Kind::encrypted, "entry is encrypted");
  if (info.method != ZIP_CM_STORE && info.method != ZIP_CM_DEFLATE)
    throw EntryError(EntryError::Kind::unsupported_method,
                     "unsupported compression method " + std::to_string(info.method));
  // Refuses on the declared size before anything is unpacked; the loop below repeats the limit on
  // the real byte count.
  if (info.size > max_bytes)
    throw EntryError(EntryError::Kind::too_large, "entry is larger than " + std::to_string(max_bytes) + " bytes");

  zip_file_t* file = zip_fopen_index(impl_->archive, index, 0);
  if (!file) throw read_error(zip_get_error(impl_->archive));
  // Closes the file on each way out, including an exception from the sink. A thrown read_error is
  // built before this runs, while the file's error still exists.
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{file};

  std::vector<std::byte> buffer(64 * 1024);
  std::uint64_t total = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  while (true) {
    zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) throw read_error(zip_file_get_error(file));
    if (n == 0) break;
    // With max_bytes 100000 and full 64 KiB chunks, total goes 65536, then 131072: the first chunk
    // is delivered and the second is refused before the sink sees it.
    total += static_cast<std::uint64_t>(n);
    // The directory's size is only a claim: never hand out more than the caller allowed.
    if (total > max_bytes)
      throw EntryError(EntryError::Kind::too_large, "entry is larger than " + std::to_string(max_bytes) + " bytes");
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
    sink(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
  }
  // Catches data that ends early or runs past the declared size while staying within max_bytes.
  if (total != info.size)
    throw EntryError(EntryError::Kind::damaged, "entry data is damaged: " + std::to_string(total) +
                                                    " bytes instead of " + std::to_string(info.size));
  // uLong can be wider than 32 bits, so it is narrowed before it is compared with the stored
  // value.
  if (static_cast<std::uint32_t>(crc) != info.crc)
    throw EntryError(EntryError::Kind::crc_mismatch, "entry data does not match its crc-32");
}

// max_bytes also bounds the memory used. If read throws, the partial string is dropped with the
// exception.
std::string Reader::read_all(std::size_t index, std::uint64_t max_bytes) const {
  std::string out;
  read(
      index,
      [&](std::span<const std::byte> chunk) { out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size()); },
      max_bytes);
  return out;
}

}  // namespace varn::zip
