// Many entries compressed at once and written in order: each entry is its own Deflate stream
// (level 6) made by a job on a pool of threads, and the calling thread writes the results
// into the Writer in the order given. Buffers in flight stay within a byte budget whatever
// the size of the largest entry: an entry's data is read and compressed in pieces.
//
// The calling thread also runs jobs the pool has not started yet, so the work finishes even
// when every pool thread is busy elsewhere (or when no pool is given at all).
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

namespace varn::zip {

// One entry's data, read front to back by one job.
class EntryData {
 public:
  virtual ~EntryData() = default;
  // Fills the front of `buffer`; returns how many bytes, 0 at the end.
  virtual Result<std::size_t, platform::IoError> read(std::span<std::byte> buffer) = 0;
};

struct EntrySource {
  std::string name;            // as Writer::begin_entry takes it
  std::uint64_t size_hint = 0;  // the expected size
  // Opens the data; runs on the job's thread. An error leaves the entry out.
  std::function<Result<std::unique_ptr<EntryData>, platform::IoError>()> open;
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
  // Entries in flight at once; 0 means one per processor.
  unsigned parallelism = 0;
  // Bytes of read and compressed buffers held at once. The entry being written may go one
  // piece beyond it so that it never waits for entries behind it.
  std::size_t budget_bytes = 64u << 20;
  // Entries up to this size are read whole and compressed in one call (libdeflate, the fast
  // one); larger ones are streamed through zlib in pieces of `piece_bytes`.
  std::size_t whole_bytes = 16u << 20;
  std::size_t piece_bytes = 1u << 20;
};

// Called on the calling thread, once per entry, in order, once the entry is written or left out.
using EntryDone = std::function<void(std::size_t index, const EntryOutcome& outcome)>;

// Writes every entry of `sources` into `writer`, in order. An entry whose data cannot be opened
// or read is left out (a begun entry is taken back) and reported through `done`; the first
// failure of the writer ends the run and is returned. No job is running when this returns.
WriteStatus write_entries(Writer& writer, std::span<const EntrySource> sources, const ParallelOptions& options,
                          const EntryDone& done);

}  // namespace varn::zip
