// Reading zip archives (jars, runtime packages, backups): the central directory of an open file,
// exact lookup by the names as stored, and entry data streamed through its CRC-32 check.
#pragma once

#include "varn/platform/read_only_file.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varn::zip {

// The archive could not be opened. what() is one of
//   "invalid Zip archive: <reason>"     a damaged or foreign file ("Could not find EOCD" when the
//                                       file has no end-of-central-directory record at all)
//   "unsupported Zip archive: <reason>" a feature this reader does not handle
//   "i/o error: <reason>"               positioning or reading the file failed
class ArchiveError : public std::runtime_error {
 public:
  enum class Kind { invalid, unsupported, io };
  ArchiveError(Kind kind, const std::string& reason);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// One entry's data could not be delivered whole and intact.
class EntryError : public std::runtime_error {
 public:
  enum class Kind {
    encrypted,           // "entry is encrypted"
    unsupported_method,  // "unsupported compression method N"
    too_large,           // "entry is larger than N bytes"
    damaged,             // "entry data is damaged: <reason>"
    crc_mismatch,        // "entry data does not match its crc-32"
    io,                  // "i/o error: <reason>"
  };
  EntryError(Kind kind, const std::string& message);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

struct EntryInfo {
  std::string name;        // as stored in the central directory, no re-encoding
  std::uint64_t size = 0;  // uncompressed, as the directory declares it
  std::uint64_t compressed_size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;  // 0 stored, 8 Deflate
  bool encrypted = false;
};

class Reader {
 public:
  // Reads the end-of-central-directory record (Zip64 included) and the central directory of
  // `file`, from its start whatever its position. The file stays the caller's: the reader
  // works on a duplicate of its own, read by offset, so the file's position is left alone.
  // Throws ArchiveError.
  static Reader open(const platform::ReadOnlyFile& file);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  std::size_t entry_count() const;
  // Every entry name in directory order.
  std::vector<std::string> names() const;
  // The index of the entry whose stored name equals `name` byte for byte.
  std::optional<std::size_t> find(std::string_view name) const;
  EntryInfo entry(std::size_t index) const;

  // Streams the entry's uncompressed data to `sink` in chunks. Only stored and Deflate entries
  // are read; at most `max_bytes` bytes are delivered; the CRC-32 of the data is compared with
  // the directory's at the end. Throws EntryError; data already given to `sink` is then suspect.
  void read(std::size_t index, const std::function<void(std::span<const std::byte>)>& sink,
            std::uint64_t max_bytes = UINT64_MAX) const;

  // The whole entry in memory, under the same rules.
  std::string read_all(std::size_t index, std::uint64_t max_bytes) const;

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varn::zip
