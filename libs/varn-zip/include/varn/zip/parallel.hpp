// Many entries compressed at once and written in order. Each entry is one Deflate stream
// (level 6, libdeflate for every entry whatever its size). A small entry is compressed whole in
// one job; a larger one is cut into blocks compressed at once, each on its own, and joined into
// the entry's one stream (every block but the last ends on a byte boundary with no block marked
// last, as a sync flush leaves it). The calling thread reads the entries front to back (a small
// one is opened and read by its own job), hands the jobs to a pool of threads and writes the
// results into the Writer in the order given. Buffers in flight stay within a byte budget
// whatever the size of the largest entry. The pieces do not depend on the pool, so the archive
// is the same with one or without.
//
// The calling thread also compresses the job at the front when no pool thread has taken it, so
// the work finishes even when every pool thread is busy elsewhere (or when no pool is given).
#pragma once

#include "varn/platform/file_io.hpp"
#include "varn/platform/io_error.hpp"
#include "varn/result.hpp"
#include "varn/zip/writer.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varn::zip {

// One entry's data, read front to back by one job.
class EntryData {
 public:
  virtual ~EntryData() = default;
  // Fills the front of `buffer`; returns how many bytes, 0 at the end.
  virtual Result<std::size_t, platform::IoError> read(std::span<std::byte> buffer) = 0;
};

struct EntrySource {
  std::string name;             // as Writer::begin_entry takes it
  std::uint64_t size_hint = 0;  // the expected size
  // Opens the data: on a job's thread for an entry compressed whole, on the calling thread for
  // a larger one. An error leaves the entry out.
  std::function<Result<std::unique_ptr<EntryData>, platform::IoError>()> open;
};

// The entries to write, looked up by index, so that a list of many entries need not hold an
// object per entry. `open` may be called on any job's thread, several at once.
class EntryList {
 public:
  virtual ~EntryList() = default;
  virtual std::size_t size() const = 0;
  virtual std::string_view name(std::size_t index) const = 0;  // as Writer::begin_entry takes it
  virtual std::uint64_t size_hint(std::size_t index) const = 0;
  // As EntrySource::open.
  virtual Result<std::unique_ptr<EntryData>, platform::IoError> open(std::size_t index) const = 0;
};

// What became of one entry.
struct EntryOutcome {
  bool written = false;
  std::uint64_t bytes = 0;                   // uncompressed bytes stored
  std::optional<platform::IoError> skipped;  // why the entry was left out (open or read failed)
};

struct ParallelOptions {
  // Runs a job on another thread. Empty: every job runs on the calling thread.
  std::function<void(std::function<void()>)> post;
  // Pool jobs at once; 0 means one per processor.
  unsigned parallelism = 0;
  // Bytes of read and compressed buffers held at once (one job goes ahead even when it alone
  // is larger).
  std::size_t budget_bytes = 64u << 20;
  // Entries up to this size are compressed whole in one call; larger ones are cut into blocks
  // of `block_bytes`, so that they spread over the pool's threads. 0: `block_bytes`. A block
  // does not see the data before it, which costs well under 1 % of the size at 1 MiB and more.
  std::size_t whole_bytes = 0;
  std::size_t block_bytes = 2u << 20;
  // At most one pool job for every this many bytes of the entries' size hints (at least one):
  // each thread's compressor and buffers are fresh memory, which costs as much as compressing a
  // few hundred KiB where a page fault takes tens of microseconds (a virtual machine), so a thread
  // is worth it only for megabytes of work. 0: up to `parallelism` whatever the size.
  std::size_t bytes_per_thread = 16u << 20;
};

// Called on the calling thread, once per entry, in order, once the entry is written or left out.
using EntryDone = std::function<void(std::size_t index, const EntryOutcome& outcome)>;

// Writes every entry of `sources` into `writer`, in order. An entry whose data cannot be opened
// or read is left out (a begun entry is taken back) and reported through `done`; the first
// failure of the writer ends the run and is returned. No job is running when this returns.
WriteStatus write_entries(Writer& writer, std::span<const EntrySource> sources, const ParallelOptions& options,
                          const EntryDone& done);
WriteStatus write_entries(Writer& writer, const EntryList& entries, const ParallelOptions& options,
                          const EntryDone& done);

}  // namespace varn::zip
