/*
 * Writes a zip archive of deflated entries to an Output, switching to Zip64 records where sizes,
 * offsets or counts need them. Each entry goes through begin_entry, write_compressed and
 * end_entry, or abandon_entry to take it back; add does the whole sequence for data in memory.
 * Bytes collect in a buffer at the archive's end, and the CRC and sizes are patched into the local
 * header once known. Ended entries are kept in memory with their names, both to refuse duplicates
 * and to let finish write the central directory. An archive is complete only after finish
 * succeeds, and one output failure stops all further writing.
 */
#include "varn/zip/writer.hpp"

#include "varn/zip/entry_name.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace varn::zip {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// The high byte 3 says Unix, which tells readers to look for a file mode in the external
// attributes; the low byte 30 is format version 3.0.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 30;
// Versions are stored times ten: 20 means 2.0, and 45 means 4.5, the first with Zip64.
constexpr std::uint16_t kNeedsDeflate = 20;
constexpr std::uint16_t kNeedsZip64 = 45;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kMethodDeflate = 8;
// Time and date are constants, so the headers do not depend on when the archive is written.
constexpr std::uint16_t kDosTime = 0x0000;
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
// The Unix mode sits in the upper 16 bits of the external attributes: octal 100644 is 0x81A4,
// giving 0x81A40000.
constexpr std::uint32_t kRegularFile0644 = 0100644u << 16;
// Both a limit and a marker: a field holding this value means the real one is in the Zip64 record.
// A value equal to it therefore counts as too big, and the tests use >=. kMax16 works the same way
// for the entry count.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFF;

constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kBufferSize = 256 * 1024;

// Low byte first, and bits above 15 are dropped. put32 and put64 build on it, so 0x04034b50 comes
// out as 50 4b 03 04.
void put16(std::vector<std::byte>& out, std::uint32_t v) {
  out.push_back(static_cast<std::byte>(v & 0xff));
  out.push_back(static_cast<std::byte>((v >> 8) & 0xff));
}
void put32(std::vector<std::byte>& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
void put64(std::vector<std::byte>& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & 0xffffffffu));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}
void put_bytes(std::vector<std::byte>& out, std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

bool is_ascii(std::string_view name) {
  // char may be signed, in which case a byte such as 0xC3 would be negative and pass the test
  // without the cast.
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// What the central directory needs of one entry; its name lives in the writer's name store.
struct CentralEntry {
  std::uint64_t offset = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t name_at = 0;  // where the name starts in the name store
  std::uint32_t crc = 0;
  // Wide enough because begin_entry refuses names longer than kMax16.
  std::uint16_t name_size = 0;
  bool zip64_sizes = false;  // the local header carries the Zip64 size record
};

// Entry names end to end in chunks that never move (an archive of 300,000 entries would
// otherwise hold a string, and a copy in the set of names, per entry). A name never spans two
// chunks; only the last name added can be taken back.
class NameStore {
 public:
  // Returns a position across all chunks. With 1048570 bytes used in the first chunk, 6 are left,
  // so a 10-byte name opens a second chunk and gets position 1048576; the 6 bytes stay unused.
  std::uint64_t add(std::string_view name) {
    if (chunks_.empty() || kChunkSize - used_ < name.size()) {
      chunks_.push_back(std::unique_ptr<char[]>(new char[kChunkSize]));  // not zero-filled
      used_ = 0;
    }
    std::uint64_t at = (chunks_.size() - 1) * kChunkSize + used_;
    std::memcpy(chunks_.back().get() + used_, name.data(), name.size());
    used_ += name.size();
    return at;
  }
  // The view stays valid as the store grows, because chunks do not move. For the last name it
  // holds only until that name is taken back and overwritten.
  std::string_view at(std::uint64_t start, std::size_t size) const {
    return {chunks_[start / kChunkSize].get() + start % kChunkSize, size};
  }
  // Takes back the name added last, which starts at `start`.
  void take_back(std::uint64_t start) { used_ = static_cast<std::size_t>(start % kChunkSize); }

 private:
  static constexpr std::size_t kChunkSize = 1 << 20;  // above the longest name a zip holds
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t used_ = 0;
};

// The indices of the entries written, by name: open addressing, a slot of four bytes each.
class NameIndex {
 public:
  bool contains(std::string_view name, const std::vector<CentralEntry>& entries, const NameStore& store) const {
    if (slots_.empty()) return false;
    // Probing stops at the first free slot. add keeps at least half of the slots free, so the loop
    // ends.
    for (std::size_t i = hash(name) & mask(); slots_[i] != 0; i = (i + 1) & mask()) {
      const CentralEntry& e = entries[slots_[i] - 1];
      if (store.at(e.name_at, e.name_size) == name) return true;
    }
    return false;
  }
  // Adds the entry at `index` (the last of `entries`).
  void add(std::size_t index, const std::vector<CentralEntry>& entries, const NameStore& store) {
    // Keeps the table at most half full: the first add makes 64 slots, the 32nd still fits, and
    // the 33rd (66 > 64) doubles them to 128.
    if ((count_ + 1) * 2 > slots_.size()) grow(entries, store);
    place(static_cast<std::uint32_t>(index + 1), entries, store);
    ++count_;
  }

 private:
  static std::size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }
  std::size_t mask() const { return slots_.size() - 1; }
  // Does not look for an equal name; the caller must have checked with contains. The entry has to
  // be in `entries` already, since its name is read from there.
  void place(std::uint32_t slot, const std::vector<CentralEntry>& entries, const NameStore& store) {
    const CentralEntry& e = entries[slot - 1];
    std::size_t i = hash(store.at(e.name_at, e.name_size)) & mask();
    while (slots_[i] != 0) i = (i + 1) & mask();
    slots_[i] = slot;
  }
  void grow(const std::vector<CentralEntry>& entries, const NameStore& store) {
    std::vector<std::uint32_t> old = std::move(slots_);
    // Starting at 64 and doubling keeps the size a power of two, which mask() relies on. The slots
    // must be placed anew because their home position depends on the size.
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), 0);
    for (std::uint32_t slot : old) {
      if (slot != 0) place(slot, entries, store);
    }
  }
  std::vector<std::uint32_t> slots_;  // entry index + 1; 0 is free
  std::size_t count_ = 0;
};

}  // namespace

WriteError WriteError::io(platform::IoError error) {
  // The message is taken before the error is moved into io_.
  WriteError e(Kind::io, error.message());
  e.io_ = std::move(error);
  return e;
}
WriteError WriteError::unsafe_name(std::string_view name) {
  return {Kind::unsafe_name, "entry name is not safe to unpack: " + std::string(name)};
}
WriteError WriteError::duplicate_name(std::string_view name) {
  return {Kind::duplicate_name, "duplicate entry name: " + std::string(name)};
}
WriteError WriteError::too_large(std::string_view name) {
  return {Kind::too_large, "entry passed 4 GiB without Zip64 sizes: " + std::string(name)};
}
WriteError WriteError::misuse(std::string text) { return {Kind::misuse, std::move(text)}; }

// Turns the file's result into an IoStatus, where an empty value means success.
platform::IoStatus PendingFileOutput::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
  auto written = file_.write_all_at(offset, bytes);
  if (!written) return written.error();
  return std::nullopt;
}

platform::IoStatus PendingFileOutput::truncate(std::uint64_t size) {
  auto cut = file_.truncate(size);
  if (!cut) return cut.error();
  return std::nullopt;
}

struct Writer::Impl {
  // Not owned: the output must outlive the writer.
  Output* out;
  std::uint64_t position;         // the archive's end: where the next byte goes
  std::uint64_t buffer_start;     // output offset of buffer[0]
  std::vector<std::byte> buffer;  // bytes from buffer_start to position, not yet written
  std::vector<CentralEntry> entries;
  NameStore names;
  NameIndex index;
  std::optional<CentralEntry> open;  // the entry begun last, until it ends or is taken back
  std::optional<WriteError> failed;  // the first output failure; every later call reports it
  bool finished = false;

  std::string_view name_of(const CentralEntry& e) const { return names.at(e.name_at, e.name_size); }

  Impl(Output& o, std::uint64_t start) : out(&o), position(start), buffer_start(start) { buffer.reserve(kBufferSize); }

  // Only output failures stick. A bad name or a misuse is reported once and leaves the writer
  // usable.
  WriteStatus fail(WriteError error) {
    if (error.kind() == WriteError::Kind::io) failed = error;
    return error;
  }

  // The buffer is emptied only after the write succeeded. Throughout, position equals buffer_start
  // plus buffer.size().
  WriteStatus flush() {
    if (buffer.empty()) return {};
    if (auto error = out->write_at(buffer_start, buffer)) return fail(WriteError::io(*error));
    buffer_start += buffer.size();
    buffer.clear();
    return {};
  }

  WriteStatus append(std::span<const std::byte> bytes) {
    // With 200 KiB buffered, another 100 KiB would pass 256 KiB, so the old bytes go out first and
    // the new ones start a fresh buffer.
    if (buffer.size() + bytes.size() > kBufferSize) {
      if (auto status = flush(); !status) return status;
    }
    // The buffer is empty here: anything in it would have pushed the sum over the limit and been
    // flushed. The large piece can thus go straight to the output at position.
    if (bytes.size() >= kBufferSize) {
      if (auto error = out->write_at(position, bytes)) return fail(WriteError::io(*error));
      position += bytes.size();
      buffer_start = position;
      return {};
    }
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    position += bytes.size();
    return {};
  }

  // Overwrites bytes already appended.
  WriteStatus patch(std::uint64_t offset, std::span<const std::byte> bytes) {
    // Everything from buffer_start on is still in memory, so the patch is a plain copy. The range
    // must lie within bytes already appended.
    if (offset >= buffer_start) {
      std::memcpy(buffer.data() + (offset - buffer_start), bytes.data(), bytes.size());
      return {};
    }
    // The range straddles written and buffered bytes. Flushing first puts all of it in the output,
    // where one write covers it; otherwise a later flush would overwrite the patched tail.
    if (offset + bytes.size() > buffer_start) {
      if (auto status = flush(); !status) return status;
    }
    if (auto error = out->write_at(offset, bytes)) return fail(WriteError::io(*error));
    return {};
  }

  WriteStatus usable() const {
    if (failed) return *failed;
    if (finished) return WriteError::misuse("the archive is finished");
    return {};
  }
};

// Recorded offsets count from the start of the output, so start_offset is included in them.
Writer::Writer(Output& out, std::uint64_t start_offset) : impl_(std::make_unique<Impl>(out, start_offset)) {}
Writer::~Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

std::size_t Writer::entry_count() const noexcept { return impl_->entries.size(); }
std::uint64_t Writer::position() const noexcept { return impl_->position; }

// All checks come before the first byte is appended, so a refused name leaves the archive as it
// was.
WriteStatus Writer::begin_entry(std::string_view name, std::uint64_t size_hint) {
  Impl& w = *impl_;
  if (auto status = w.usable(); !status) return status;
  if (w.open) return WriteError::misuse("an entry is already open");
  if (!is_plain_entry_name(name) || name.size() > kMax16) return WriteError::unsafe_name(name);
  // The index holds only ended entries, so the name of an abandoned entry can be used again.
  if (w.index.contains(name, w.entries, w.names)) return WriteError::duplicate_name(name);

  CentralEntry entry;
  entry.offset = w.position;
  // Has to be decided now: the local header cannot grow once data follows it. A caller unsure of
  // the size should pass a large hint.
  entry.zip64_sizes = size_hint >= kZip64SizeHint;

  // CRC and sizes are filled in when the entry ends.
  std::vector<std::byte> header;
  header.reserve(kLocalHeaderSize + name.size() + 20);
  put32(header, kLocalSignature);
  put16(header, entry.zip64_sizes ? kNeedsZip64 : kNeedsDeflate);
  put16(header, is_ascii(name) ? 0 : kFlagUtf8);
  put16(header, kMethodDeflate);
  put16(header, kDosTime);
  put16(header, kDosDate);
  put32(header, 0);
  // With Zip64 sizes both 32-bit fields keep the marker for good, and end_entry fills the extra
  // record instead.
  put32(header, entry.zip64_sizes ? kMax32 : 0);
  put32(header, entry.zip64_sizes ? kMax32 : 0);
  put16(header, static_cast<std::uint32_t>(name.size()));
  put16(header, entry.zip64_sizes ? 20 : 0);
  put_bytes(header, name);
  if (entry.zip64_sizes) {
    put16(header, kZip64ExtraId);
    // Length of the two 8-byte sizes that follow; with the 4 bytes of id and length this makes the
    // 20 declared above.
    put16(header, 16);
    put64(header, 0);
    put64(header, 0);
  }
  if (auto status = w.append(header); !status) return status;
  // The name is stored only after the header was accepted, so a failed append leaves nothing to
  // take back.
  entry.name_at = w.names.add(name);
  entry.name_size = static_cast<std::uint16_t>(name.size());
  w.open = entry;
  return {};
}

// The data must already be a raw deflate stream, since the header names that method; nothing is
// compressed or checked here.
WriteStatus Writer::write_compressed(std::span<const std::byte> data) {
  Impl& w = *impl_;
  if (auto status = w.usable(); !status) return status;
  if (!w.open) return WriteError::misuse("no entry is open");
  if (auto status = w.append(data); !status) return status;
  w.open->compressed += data.size();
  return {};
}

// The CRC and size are taken from the caller as given and describe the data before compression. On
// success the entry joins the directory and the index.
WriteStatus Writer::end_entry(std::uint32_t crc, std::uint64_t uncompressed_size) {
  Impl& w = *impl_;
  if (auto status = w.usable(); !status) return status;
  if (!w.open) return WriteError::misuse("no entry is open");
  CentralEntry& entry = *w.open;
  entry.crc = crc;
  entry.uncompressed = uncompressed_size;
  if (!entry.zip64_sizes && (entry.uncompressed >= kMax32 || entry.compressed >= kMax32)) {
    // A copy, because abandon_entry gives up both the open entry and its place in the name store.
    std::string name(w.name_of(entry));
    if (auto status = abandon_entry(); !status) return status;
    return WriteError::too_large(name);
  }

  std::vector<std::byte> fields;
  put32(fields, crc);
  if (entry.zip64_sizes) {
    // The CRC follows 14 bytes of signature, version, flags, method, time and date. For an entry
    // at 1000 with a 5-byte name it is at 1014, and the Zip64 sizes start at 1000 + 30 + 5 + 4 =
    // 1039.
    if (auto status = w.patch(entry.offset + 14, fields); !status) return status;
    fields.clear();
    // The Zip64 record holds the uncompressed size first; the plain header fields in the other
    // branch have the compressed size first.
    put64(fields, entry.uncompressed);
    put64(fields, entry.compressed);
    std::uint64_t extra = entry.offset + kLocalHeaderSize + entry.name_size + 4;
    if (auto status = w.patch(extra, fields); !status) return status;
  } else {
    put32(fields, static_cast<std::uint32_t>(entry.compressed));
    put32(fields, static_cast<std::uint32_t>(entry.uncompressed));
    if (auto status = w.patch(entry.offset + 14, fields); !status) return status;
  }
  // The entry must be in the list before it is indexed, because the index reads the name through
  // the list.
  w.entries.push_back(entry);
  w.index.add(w.entries.size() - 1, w.entries, w.names);
  w.open.reset();
  return {};
}

// Rewinds the archive to where the open entry's header began. The next append reuses that place.
WriteStatus Writer::abandon_entry() {
  Impl& w = *impl_;
  if (w.failed) return *w.failed;
  if (!w.open) return WriteError::misuse("no entry is open");
  std::uint64_t start = w.open->offset;
  // If the header is still buffered, cutting the buffer is enough. Otherwise part of the entry is
  // already in the output: the buffer is dropped and restarts at the header's offset, and the old
  // bytes stay there until overwritten or cut off by finish.
  if (start >= w.buffer_start) {
    w.buffer.resize(static_cast<std::size_t>(start - w.buffer_start));
  } else {
    w.buffer.clear();
    w.buffer_start = start;
  }
  w.position = start;
  // Allowed because no name can have been added since: begin_entry refuses a second open entry.
  w.names.take_back(w.open->name_at);
  w.open.reset();
  return {};
}

// Compresses before begin_entry, so a failed compression leaves no entry open. The exact size
// serves as the hint, which settles the Zip64 choice correctly for the uncompressed size.
WriteStatus Writer::add(std::string_view name, std::span<const std::byte> data) {
  struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(libdeflate_alloc_compressor(6));
  if (!compressor) return WriteError::misuse("out of memory");
  // Sized to the worst case for this input, so the output fits; libdeflate returns 0 when it does
  // not.
  std::vector<std::byte> packed(libdeflate_deflate_compress_bound(compressor.get(), data.size()));
  std::size_t size = libdeflate_deflate_compress(compressor.get(), data.data(), data.size(), packed.data(),
                                                 packed.size());
  if (size == 0) return WriteError::misuse("compression failed");
  std::uint32_t crc = libdeflate_crc32(0, data.data(), data.size());
  if (auto status = begin_entry(name, data.size()); !status) return status;
  if (auto status = write_compressed(std::span(packed.data(), size)); !status) return status;
  return end_entry(crc, data.size());
}

WriteStatus Writer::add(std::string_view name, std::string_view data) {
  return add(name, std::span(reinterpret_cast<const std::byte*>(data.data()), data.size()));
}

// Writes the directory, then the end records, then sets the output's length. With no entries only
// the 22-byte end record is written.
WriteStatus Writer::finish() {
  Impl& w = *impl_;
  if (auto status = w.usable(); !status) return status;
  if (w.open) return WriteError::misuse("an entry is still open");

  std::uint64_t directory_start = w.position;
  std::vector<std::byte> record;
  for (const CentralEntry& entry : w.entries) {
    std::string_view name = w.name_of(entry);
    // An entry whose local header has the Zip64 sizes uses them here too, even when both values
    // are small.
    bool big_uncompressed = entry.zip64_sizes || entry.uncompressed >= kMax32;
    bool big_compressed = entry.zip64_sizes || entry.compressed >= kMax32;
    bool big_offset = entry.offset >= kMax32;
    // Counts 8 bytes for each value moved to the Zip64 record. An entry with small sizes past the
    // 4 GiB mark gets 8, and the length field below says 12 with the record's own 4-byte head.
    std::uint16_t extra = static_cast<std::uint16_t>((big_uncompressed ? 8 : 0) + (big_compressed ? 8 : 0) +
                                                     (big_offset ? 8 : 0));
    bool zip64 = extra > 0;
    record.clear();
    put32(record, kCentralSignature);
    put16(record, kMadeByUnix);
    put16(record, zip64 ? kNeedsZip64 : kNeedsDeflate);
    put16(record, is_ascii(name) ? 0 : kFlagUtf8);
    put16(record, kMethodDeflate);
    put16(record, kDosTime);
    put16(record, kDosDate);
    put32(record, entry.crc);
    put32(record, big_compressed ? kMax32 : static_cast<std::uint32_t>(entry.compressed));
    put32(record, big_uncompressed ? kMax32 : static_cast<std::uint32_t>(entry.uncompressed));
    put16(record, static_cast<std::uint32_t>(name.size()));
    put16(record, zip64 ? extra + 4u : 0u);
    put16(record, 0);  // comment
    put16(record, 0);  // disk
    put16(record, 0);  // internal attributes
    put32(record, kRegularFile0644);
    put32(record, big_offset ? kMax32 : static_cast<std::uint32_t>(entry.offset));
    put_bytes(record, name);
    if (zip64) {
      put16(record, kZip64ExtraId);
      put16(record, extra);
      // The order is fixed by the format, and a value is present only if its 32-bit field holds
      // the marker; readers work out from the markers what each 8 bytes mean.
      if (big_uncompressed) put64(record, entry.uncompressed);
      if (big_compressed) put64(record, entry.compressed);
      if (big_offset) put64(record, entry.offset);
    }
    if (auto status = w.append(record); !status) return status;
  }
  std::uint64_t directory_size = w.position - directory_start;
  std::uint64_t count = w.entries.size();

  record.clear();
  // One value at its limit is enough to need the Zip64 end records. Exactly 65535 entries counts,
  // since that number is the marker.
  bool zip64_end = count >= kMax16 || directory_size >= kMax32 || directory_start >= kMax32;
  if (zip64_end) {
    // Taken before the append: the Zip64 end record comes first in `record`, so it will start at
    // the current position. The locator below points to it.
    std::uint64_t zip64_end_offset = w.position;
    put32(record, kZip64EndSignature);
    // Counts what follows this field: 2 + 2 + 4 + 4 bytes, then four 8-byte values.
    put64(record, 44);  // size of the rest of the record
    put16(record, kMadeByUnix);
    put16(record, kNeedsZip64);
    put32(record, 0);
    put32(record, 0);
    put64(record, count);
    put64(record, count);
    put64(record, directory_size);
    put64(record, directory_start);
    put32(record, kZip64LocatorSignature);
    put32(record, 0);
    put64(record, zip64_end_offset);
    put32(record, 1);
  }
  put32(record, kEndSignature);
  put16(record, 0);
  put16(record, 0);
  // Each field takes its marker on its own, so values that fit are still written plainly beside
  // the Zip64 records.
  put16(record, count >= kMax16 ? kMax16 : static_cast<std::uint32_t>(count));
  put16(record, count >= kMax16 ? kMax16 : static_cast<std::uint32_t>(count));
  put32(record, directory_size >= kMax32 ? kMax32 : static_cast<std::uint32_t>(directory_size));
  put32(record, directory_start >= kMax32 ? kMax32 : static_cast<std::uint32_t>(directory_start));
  put16(record, 0);  // comment
  if (auto status = w.append(record); !status) return status;
  // The buffered tail has to be in the output before its length is set.
  if (auto status = w.flush(); !status) return status;
  // An entry taken back may have left bytes past the end.
  if (auto error = w.out->truncate(w.position)) return w.fail(WriteError::io(*error));
  // Set only once everything succeeded; after that, usable() turns further writes and a second
  // finish into misuse.
  w.finished = true;
  return {};
}

}  // namespace varn::zip
