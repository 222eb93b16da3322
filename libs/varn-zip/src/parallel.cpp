#include "varn/zip/parallel.hpp"

#include "deflate_join.hpp"
#include "varn/platform/large_buffer.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace varn::zip {
namespace {

constexpr int kLevel = 6;
// Room for a file that grew since it was listed before it counts as larger than listed.
constexpr std::size_t kSlack = 64 * 1024;
constexpr std::size_t kSmallestBlock = 64 * 1024;
constexpr std::size_t kGrain = 64 * 1024;
constexpr std::size_t kTasksAheadPerThread = 4;

// A buffer without zero-filling: it is always written before it is read. `limit` is the part
// asked for.
struct Buffer {
  platform::LargeBuffer data;
  std::size_t capacity = 0;
  std::size_t limit = 0;
  std::size_t size = 0;
  bool kept = false;  // one of the sizes kept for reuse
};

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

platform::IoError out_of_memory() { return platform::IoError::custom(platform::IoErrorKind::other, "out of memory"); }
platform::IoError compression_failed() {
  return platform::IoError::custom(platform::IoErrorKind::other, "compression failed");
}

// What one piece's compressed data may take, with room to make it joinable.
std::size_t piece_bound(std::size_t bytes) { return libdeflate_deflate_compress_bound(nullptr, bytes) + kJoinSlack; }

// Buffers come in a few sizes, each the room for the compressed data of a power of two from
// 64 KiB up, so that a buffer given back serves the next task of its size, as its input or
// its output: a run allocates little beyond its first buffers, and frees nothing until it ends.
// The budget counts these sizes.
std::size_t buffer_size(std::size_t bytes) {
  if (bytes == 0) return 0;
  std::size_t piece = kGrain;
  while (piece_bound(piece) < bytes) piece *= 2;
  return piece_bound(piece);
}

enum class TaskKind {
  whole,  // a small entry, read and compressed in one piece (in pieces if it grew)
  block,  // a piece of an entry's stream: ends byte-aligned, or finishes it when `last`
  skip,   // the entry is left out: `failure` says why
};

// Reads until `buffer` is full from `offset` on or the data ends.
Result<std::size_t, platform::IoError> fill(EntryData& data, Buffer& buffer, std::size_t offset) {
  buffer.size = offset;
  while (buffer.size < buffer.limit) {
    auto n = data.read(std::span(buffer.data.get() + buffer.size, buffer.limit - buffer.size));
    if (!n) return n.error();
    if (n.value() == 0) break;
    buffer.size += n.value();
  }
  return buffer.size - offset;
}

// One piece of work, in the order the writer takes them.
struct Task {
  TaskKind kind = TaskKind::skip;
  std::size_t entry = 0;
  const EntryList* list = nullptr;  // whole: opened and read by whoever runs the task
  bool last = false;
  Buffer input;
  std::size_t input_reserve = 0;
  std::size_t output_reserve = 0;
  // Set by whoever runs the task; the writer reads them once `done` is set.
  bool done = false;
  Buffer output;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::optional<platform::IoError> failure;
};

// What the calling thread and the pool's threads share.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t returned = 0;  // moves on whenever budget comes back
  // The calling thread sleeps on `changed` only for the front to finish, or, when the budget
  // held it back, for budget to come back: nothing else wakes it.
  bool waiting = false;
  bool wants_budget = false;
  std::size_t budget = 0;
  std::size_t in_use = 0;  // bytes reserved by tasks not yet written
  bool cancelled = false;
  unsigned running = 0;       // pool threads inside a task
  unsigned posted = 0;        // pool jobs posted that have not ended
  std::deque<Task> tasks;     // references stay valid while others are added or the front is taken
  std::size_t unclaimed = 0;  // tasks before this index are taken by some thread
  std::vector<Buffer> free_buffers;
  std::size_t held = 0;  // bytes of the buffers allocated, free or not
  std::vector<Compressor> free_compressors;

  // Holds `bytes` of the budget; false when they do not fit beside what is held already.
  // Nothing held means anything fits, so one task always goes ahead.
  bool reserve(std::size_t bytes) {
    std::lock_guard lock(mutex);
    if (in_use > 0 && in_use + bytes > budget) return false;
    in_use += bytes;
    return true;
  }
  void unreserve(std::size_t bytes) {
    {
      std::lock_guard lock(mutex);
      in_use -= std::min(in_use, bytes);
      ++returned;
      if (!waiting || !wants_budget) return;
    }
    changed.notify_all();
  }

  // A buffer of at least `bytes`, reused when one of its size is free. Free buffers of other
  // sizes are given back only when a new one would take the buffers past the budget.
  Buffer obtain(std::size_t bytes) {
    std::size_t capacity = buffer_size(std::max<std::size_t>(bytes, 1));
    std::unique_lock lock(mutex);
    Buffer b;
    // The one given back last is the likeliest still in a cache.
    auto same = std::find_if(free_buffers.rbegin(), free_buffers.rend(),
                             [&](const Buffer& f) { return f.capacity == capacity; });
    if (same != free_buffers.rend()) {
      b = std::move(*same);
      free_buffers.erase(std::next(same).base());
    } else {
      while (!free_buffers.empty() && held + capacity > budget) {
        auto largest = std::max_element(free_buffers.begin(), free_buffers.end(),
                                        [](const Buffer& a, const Buffer& c) { return a.capacity < c.capacity; });
        held -= largest->capacity;
        *largest = std::move(free_buffers.back());
        free_buffers.pop_back();
      }
      held += capacity;
      lock.unlock();
      b.capacity = capacity;
      b.kept = true;
      try {
        b.data = platform::LargeBuffer(capacity);
      } catch (...) {
        lock.lock();
        held -= capacity;
        throw;
      }
    }
    b.limit = bytes;
    b.size = 0;
    return b;
  }
  // Takes a buffer back and frees `reserved` bytes of the budget. One that grew past its size
  // is not kept.
  void recycle(Buffer b, std::size_t reserved) {
    {
      std::lock_guard lock(mutex);
      in_use -= std::min(in_use, reserved);
      ++returned;
      if (b.data && b.kept) free_buffers.push_back(std::move(b));
      if (!waiting || !wants_budget) return;
    }
    changed.notify_all();
  }

  Compressor take_compressor() {
    {
      std::lock_guard lock(mutex);
      if (!free_compressors.empty()) {
        Compressor c = std::move(free_compressors.back());
        free_compressors.pop_back();
        return c;
      }
    }
    return Compressor(libdeflate_alloc_compressor(kLevel));
  }

  // Compresses one task on the calling thread, then gives its input back. A failure is
  // recorded in the task, never thrown. A thread keeps `compressor` from task to task (one is
  // taken when it has none), so that it takes the shared lock less often.
  void run(Task& task, Compressor& compressor) {
    try {
      task.failure = task.kind == TaskKind::whole ? compress_whole(task, compressor) : compress_block(task, compressor);
    } catch (const std::exception& e) {
      // Out of memory, most likely: leave the entry out rather than end the process.
      task.failure = platform::IoError::custom(platform::IoErrorKind::other, e.what());
    }
    recycle(std::move(task.input), buffer_size(task.input_reserve));
    task.input_reserve = 0;
    if (task.failure) {
      recycle(std::move(task.output), buffer_size(task.output_reserve));
      task.output_reserve = 0;
    }
  }

  // Opens and reads a small entry, then compresses it in one call; one that grew past its
  // buffer is compressed buffer by buffer into one stream.
  std::optional<platform::IoError> compress_whole(Task& task, Compressor& compressor) {
    auto opened = task.list->open(task.entry);
    if (!opened) return opened.error();
    EntryData& data = *opened.value();
    task.input = obtain(task.input_reserve);
    task.output = obtain(task.output_reserve);
    task.crc = 0;
    task.size = 0;
    for (;;) {
      auto filled = fill(data, task.input, 0);
      if (!filled) return filled.error();
      bool last = task.input.size < task.input.limit;
      task.crc = libdeflate_crc32(task.crc, task.input.data.get(), task.input.size);
      task.size += task.input.size;
      if (auto failure = compress_piece(task.input, last, task.output, compressor)) return failure;
      if (last) return std::nullopt;
    }
  }

  std::optional<platform::IoError> compress_block(Task& task, Compressor& compressor) {
    task.output = obtain(task.output_reserve);
    task.crc = libdeflate_crc32(0, task.input.data.get(), task.input.size);
    task.size = task.input.size;
    return compress_piece(task.input, task.last, task.output, compressor);
  }

  // Appends `input` compressed to `out`: a whole stream when `last`, else a piece that ends on
  // a byte boundary with no block marked last, so that the next piece can follow it. `out`
  // grows if it must (only for a file that grew: the budget is not asked for the extra).
  std::optional<platform::IoError> compress_piece(const Buffer& input, bool last, Buffer& out, Compressor& compressor) {
    std::size_t bound = piece_bound(input.size);
    if (out.capacity - out.size < bound) {
      Buffer larger;
      larger.capacity = std::max(out.capacity * 2, out.size + bound);
      larger.data = platform::LargeBuffer(larger.capacity);
      if (out.size > 0) std::memcpy(larger.data.get(), out.data.get(), out.size);
      larger.size = out.size;
      larger.limit = out.limit;
      std::swap(out, larger);
      recycle(std::move(larger), 0);
    }
    if (!compressor) compressor = take_compressor();
    if (!compressor) return out_of_memory();
    std::span<std::byte> room(out.data.get() + out.size, out.capacity - out.size);
    std::size_t bytes = libdeflate_deflate_compress(compressor.get(), input.data.get(), input.size, room.data(),
                                                    room.size());
    if (bytes == 0) return compression_failed();
    if (!last) {
      auto joinable = make_joinable(room, bytes);
      if (!joinable) return compression_failed();
      bytes = *joinable;
    }
    out.size += bytes;
    return std::nullopt;
  }

  // A pool job: runs the oldest task nobody has taken, and the next, until none is left.
  void work() {
    Compressor compressor;
    std::unique_lock lock(mutex);
    while (!cancelled && unclaimed < tasks.size()) {
      Task& task = tasks[unclaimed++];
      if (task.done) continue;  // an entry left out: nothing to compress
      ++running;
      lock.unlock();
      run(task, compressor);
      lock.lock();
      task.done = true;
      --running;
      // Winding down waits for the last running task; the calling thread for the front only.
      if ((cancelled && running == 0) || (waiting && &task == &tasks.front())) changed.notify_all();
    }
    if (compressor) free_compressors.push_back(std::move(compressor));
    --posted;
  }
};

struct Settings {
  std::size_t whole = 0;
  std::size_t block = 0;
  unsigned parallelism = 1;
};

// A span of sources seen as a list.
class SourceList final : public EntryList {
 public:
  explicit SourceList(std::span<const EntrySource> sources) : sources_(sources) {}
  std::size_t size() const override { return sources_.size(); }
  std::string_view name(std::size_t index) const override { return sources_[index].name; }
  std::uint64_t size_hint(std::size_t index) const override { return sources_[index].size_hint; }
  Result<std::unique_ptr<EntryData>, platform::IoError> open(std::size_t index) const override {
    const EntrySource& source = sources_[index];
    if (!source.open) return platform::IoError::custom(platform::IoErrorKind::other, "no data");
    return source.open();
  }

 private:
  std::span<const EntrySource> sources_;
};

// Reads the entries front to back on the calling thread and turns them into tasks.
class Reader {
 public:
  Reader(State& state, const EntryList& sources, const Settings& settings)
      : state_(state), sources_(sources), settings_(settings) {}

  bool exhausted() const { return !data_ && next_ == sources_.size(); }

  // Queues the next task; false when the budget has no room for it yet.
  bool read_one(std::deque<Task>& queued) {
    if (!data_) {
      std::uint64_t size_hint = sources_.size_hint(next_);
      if (size_hint <= settings_.whole) {
        // Small: read and compressed in one piece by whoever runs the task.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size_hint + kSlack, settings_.whole));
        std::size_t output_bytes = piece_bound(want);
        if (!state_.reserve(buffer_size(want) + buffer_size(output_bytes))) return false;
        Task task;
        task.kind = TaskKind::whole;
        task.entry = next_++;
        task.list = &sources_;
        task.input_reserve = want;
        task.output_reserve = output_bytes;
        queued.push_back(std::move(task));
        return true;
      }
      std::size_t index = next_++;
      auto opened = sources_.open(index);
      if (!opened) {
        queued.push_back(skip(index, opened.error()));
        return true;
      }
      data_ = std::move(opened.value());
      entry_ = index;
    }
    // Large: read here block by block, each compressed on its own.
    std::size_t input_bytes = settings_.block;
    std::size_t output_bytes = piece_bound(input_bytes);
    std::size_t reserved = buffer_size(input_bytes) + buffer_size(output_bytes);
    if (!state_.reserve(reserved)) return false;

    Task task;
    task.kind = TaskKind::block;
    task.entry = entry_;
    task.input_reserve = input_bytes;
    task.output_reserve = output_bytes;
    try {
      task.input = state_.obtain(input_bytes);
    } catch (const std::exception& e) {
      state_.unreserve(reserved);
      data_.reset();
      queued.push_back(skip(entry_, platform::IoError::custom(platform::IoErrorKind::other, e.what())));
      return true;
    }
    auto filled = fill(*data_, task.input, 0);
    if (!filled) {
      state_.recycle(std::move(task.input), reserved);
      data_.reset();
      queued.push_back(skip(entry_, filled.error()));
      return true;
    }
    task.last = filled.value() < input_bytes;
    if (task.last) data_.reset();
    queued.push_back(std::move(task));
    return true;
  }

  // The writer gave up on `entry`: nothing more of it is read.
  void drop(std::size_t entry) {
    if (data_ && entry_ == entry) data_.reset();
  }

 private:
  static Task skip(std::size_t entry, platform::IoError error) {
    Task task;
    task.kind = TaskKind::skip;
    task.entry = entry;
    task.done = true;
    task.failure = std::move(error);
    return task;
  }

  State& state_;
  const EntryList& sources_;
  const Settings& settings_;
  std::size_t next_ = 0;
  std::unique_ptr<EntryData> data_;
  std::size_t entry_ = 0;
};

}  // namespace

WriteStatus write_entries(Writer& writer, std::span<const EntrySource> sources, const ParallelOptions& options,
                          const EntryDone& done) {
  return write_entries(writer, SourceList(sources), options, done);
}

WriteStatus write_entries(Writer& writer, const EntryList& sources, const ParallelOptions& options,
                          const EntryDone& done) {
  auto state = std::make_shared<State>();
  state->budget = options.budget_bytes;
  Settings settings;
  settings.block = std::max(options.block_bytes, kSmallestBlock);
  // The same pieces with a pool or without, so that the archive is the same.
  settings.whole = options.whole_bytes ? options.whole_bytes : settings.block;
  settings.parallelism = options.parallelism ? options.parallelism : std::max(1u, std::thread::hardware_concurrency());
  if (options.bytes_per_thread > 0) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      total += std::min(sources.size_hint(i), std::numeric_limits<std::uint64_t>::max() - total);
    }
    std::uint64_t worth = std::max<std::uint64_t>(1, total / options.bytes_per_thread);
    settings.parallelism = static_cast<unsigned>(std::min<std::uint64_t>(settings.parallelism, worth));
  }

  // Nothing may run once this returns: tasks not started are left, running ones awaited.
  struct WindDown {
    State& state;
    ~WindDown() {
      std::unique_lock lock(state.mutex);
      state.cancelled = true;
      state.changed.wait(lock, [&] { return state.running == 0; });
    }
  } wind_down{*state};

  Reader reader(*state, sources, settings);
  Compressor own_compressor;  // for the tasks the calling thread runs
  std::deque<Task> fresh;     // read but not yet handed to the shared queue

  // The entry being written.
  std::size_t writing = 0;
  bool begun = false;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::optional<std::size_t> dropped;
  auto next_entry = [&](const EntryOutcome& outcome) {
    if (done) done(writing, outcome);
    ++writing;
    begun = false;
    crc = 0;
    size = 0;
  };
  auto leave_out = [&](platform::IoError why) -> WriteStatus {
    if (begun) {
      if (auto status = writer.abandon_entry(); !status) return status;
    }
    EntryOutcome outcome;
    outcome.skipped = std::move(why);
    next_entry(outcome);
    return {};
  };
  // Writes one finished task of the entry being written.
  auto handle = [&](Task& task) -> WriteStatus {
    if (dropped && task.entry == *dropped) return {};
    if (task.kind == TaskKind::skip) return leave_out(std::move(*task.failure));
    if (task.failure) {
      dropped = task.entry;
      reader.drop(task.entry);
      return leave_out(std::move(*task.failure));
    }
    if (!begun) {
      if (auto status = writer.begin_entry(sources.name(writing), sources.size_hint(writing)); !status) return status;
      begun = true;
    }
    if (auto status = writer.write_compressed(std::span(task.output.data.get(), task.output.size)); !status) {
      return status;
    }
    crc = static_cast<std::uint32_t>(crc32_combine(crc, task.crc, static_cast<z_off_t>(task.size)));
    size += task.size;
    if (task.kind == TaskKind::whole || task.last) {
      if (auto status = writer.end_entry(crc, size); !status) return status;
      EntryOutcome outcome;
      outcome.written = true;
      outcome.bytes = size;
      next_entry(outcome);
    }
    return {};
  };

  while (writing < sources.size()) {
    // Whatever is finished at the front is written first: it gives budget back.
    std::optional<Task> finished;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(state->mutex);
      seen = state->returned;
      if (!state->tasks.empty() && state->tasks.front().done) {
        finished.emplace(std::move(state->tasks.front()));
        state->tasks.pop_front();
        if (state->unclaimed > 0) --state->unclaimed;
      }
    }
    if (finished) {
      WriteStatus status = handle(*finished);
      state->recycle(std::move(finished->output), buffer_size(finished->output_reserve));
      if (!status) return status;
      continue;
    }

    // Then reading ahead, as far as the budget goes and a few tasks a thread; alone, one task at
    // a time. Going further ahead would not keep the threads busier, only take fresh buffers
    // (and cold ones) while finished tasks wait for the one at the front.
    bool queued = false;
    if (!reader.exhausted()) {
      bool room = false;
      {
        std::lock_guard lock(state->mutex);
        room = options.post ? state->tasks.size() < settings.parallelism * kTasksAheadPerThread : state->tasks.empty();
      }
      if (room) {
        try {
          queued = reader.read_one(fresh);
        } catch (const std::exception& e) {
          return WriteError::misuse(std::string("reading an entry failed: ") + e.what());
        }
        std::lock_guard lock(state->mutex);
        state->wants_budget = !queued;
      }
    }
    if (queued) {
      bool post = false;
      {
        std::lock_guard lock(state->mutex);
        for (Task& task : fresh) state->tasks.push_back(std::move(task));
        if (options.post && state->posted < settings.parallelism && state->unclaimed < state->tasks.size()) {
          ++state->posted;
          post = true;
        }
      }
      fresh.clear();
      if (post) options.post([state] { state->work(); });
      continue;
    }

    // The front waits for nobody: the calling thread compresses it.
    Task* mine = nullptr;
    {
      std::lock_guard lock(state->mutex);
      if (state->unclaimed == 0 && !state->tasks.empty() && !state->tasks.front().done) {
        mine = &state->tasks.front();
        state->unclaimed = 1;
      }
    }
    if (mine) {
      state->run(*mine, own_compressor);
      std::lock_guard lock(state->mutex);
      mine->done = true;
      continue;
    }

    std::unique_lock lock(state->mutex);
    state->waiting = true;
    state->changed.wait(lock, [&] {
      return (!state->tasks.empty() && state->tasks.front().done) || (state->wants_budget && state->returned != seen);
    });
    state->waiting = false;
  }
  return {};
}

}  // namespace varn::zip
