// Writing zip archives whose entries arrive already Deflate-compressed, so that files can be
// compressed in parallel (parallel.hpp) and written in order by one writer.
//
// Every entry is a regular file: Deflate, the DOS time 1980-01-01 00:00:00, made by Unix with
// permissions 0644, the UTF-8 flag only on names outside ASCII. There are no folder entries,
// no comments and no encryption. Zip64 records appear only where a size or an offset needs them.
#pragma once

#include "varn/platform/file_io.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/platform/safe_write.hpp"
#include "varn/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varn::zip {

class WriteError {
 public:
  enum class Kind {
    io,              // the output failed: io_error() holds the system's error
    unsafe_name,     // "entry name is not safe to unpack: NAME"
    duplicate_name,  // "duplicate entry name: NAME"
    too_large,       // "entry passed 4 GiB without Zip64 sizes: NAME"
    misuse,          // a call out of order ("no entry is open", "the archive is finished", ...)
  };

  static WriteError io(platform::IoError error);
  static WriteError unsafe_name(std::string_view name);
  static WriteError duplicate_name(std::string_view name);
  static WriteError too_large(std::string_view name);
  static WriteError misuse(std::string text);

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<platform::IoError>& io_error() const noexcept { return io_; }

 private:
  WriteError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::optional<platform::IoError> io_;
};

using WriteStatus = Result<void, WriteError>;

// Where the archive goes. Writes are positional so that an entry's header can be completed
// after its data, and a begun entry can be taken back.
class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `bytes` at `offset`, growing the output as needed.
  virtual platform::IoStatus write_at(std::uint64_t offset, std::span<const std::byte> bytes) = 0;
  // Cuts the output to `size` bytes.
  virtual platform::IoStatus truncate(std::uint64_t size) = 0;
};

// An archive written into a file under its temporary name, which stays the caller's to commit.
class PendingFileOutput final : public Output {
 public:
  explicit PendingFileOutput(platform::PendingFile& file) : file_(file) {}
  platform::IoStatus write_at(std::uint64_t offset, std::span<const std::byte> bytes) override;
  platform::IoStatus truncate(std::uint64_t size) override;

 private:
  platform::PendingFile& file_;
};

// An entry at or above this size (a hint given when it begins) gets Zip64 sizes; Deflate can
// grow incompressible data a little, so the bound sits below 4 GiB.
inline constexpr std::uint64_t kZip64SizeHint = 0xFFFFFFFFull - 0x01000000ull;

class Writer {
 public:
  // Writes the archive into `out` from `start_offset` on (offsets in the archive count from
  // the output's start, so bytes before `start_offset` are kept as a prefix).
  explicit Writer(Output& out, std::uint64_t start_offset = 0);
  ~Writer();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;

  // Begins an entry. The name is stored as given: it must pass the safe-name rule
  // (entry_name.hpp) in its plain form ("world/region/r.0.0.mca"), and no earlier entry may
  // have it. `size_hint` is the expected uncompressed size.
  WriteStatus begin_entry(std::string_view name, std::uint64_t size_hint);
  // Appends raw Deflate data of the open entry.
  WriteStatus write_compressed(std::span<const std::byte> data);
  // Completes the open entry with the CRC-32 and size of its uncompressed data.
  WriteStatus end_entry(std::uint32_t crc, std::uint64_t uncompressed_size);
  // Takes back the open entry: its bytes are overwritten by what follows, its name is free.
  WriteStatus abandon_entry();

  // Compresses `data` (Deflate level 6) and writes it as one whole entry.
  WriteStatus add(std::string_view name, std::span<const std::byte> data);
  WriteStatus add(std::string_view name, std::string_view data);

  // Writes the central directory and the end records, and cuts the output there.
  WriteStatus finish();

  std::size_t entry_count() const noexcept;
  // The archive's end so far (from the output's start).
  std::uint64_t position() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varn::zip
