#include "varn/zip/parallel.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace varn::zip {
namespace {

constexpr int kLevel = 6;

// A buffer without zero-filling: it is always written before it is read. `limit` is the part
// asked for, and what it holds of the budget.
struct Buffer {
  std::unique_ptr<std::byte[]> data;
  std::size_t capacity = 0;
  std::size_t limit = 0;
  std::size_t size = 0;
};

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

struct Job {
  // All fields are guarded by State::mutex.
  bool dispatched = false;
  bool claimed = false;  // some thread runs (or has run) this job
  std::deque<Buffer> blocks;  // compressed data waiting for the writer
  bool finished = false;
  bool stopped = false;
  std::optional<platform::IoError> skipped;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t budget = 0;
  std::size_t in_use = 0;
  std::size_t head = 0;
  bool cancelled = false;
  unsigned running = 0;  // pool threads inside a job
  std::vector<Job> jobs;
  std::vector<Buffer> free_buffers;
  std::vector<Compressor> free_compressors;

  // Waits for room in the budget, then hands out a buffer of `bytes`. The entry being written
  // waits only while blocks of its own are queued (the writer is draining them), so it never
  // waits on entries behind it. Empty when the run is being cancelled.
  std::optional<Buffer> take(std::size_t index, std::size_t bytes) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] {
      return cancelled || in_use + bytes <= budget || (head == index && jobs[index].blocks.empty());
    });
    if (cancelled) return std::nullopt;
    in_use += bytes;
    // Buffers are kept for reuse until the run ends, so memory stays at its peak in use
    // rather than growing with every allocation the system keeps back.
    auto best = free_buffers.end();
    for (auto it = free_buffers.begin(); it != free_buffers.end(); ++it) {
      if (it->capacity >= bytes && (best == free_buffers.end() || it->capacity < best->capacity)) best = it;
    }
    Buffer b;
    if (best != free_buffers.end()) {
      b = std::move(*best);
      free_buffers.erase(best);
    } else {
      if (!free_buffers.empty()) {
        // None is big enough: give back the largest, which is the one this replaces.
        auto largest = std::max_element(free_buffers.begin(), free_buffers.end(),
                                        [](const Buffer& a, const Buffer& c) { return a.capacity < c.capacity; });
        free_buffers.erase(largest);
      }
      lock.unlock();
      b.data.reset(new std::byte[bytes]);
      b.capacity = bytes;
    }
    b.limit = bytes;
    b.size = 0;
    return b;
  }

  void give(Buffer b) {
    if (!b.data) return;
    {
      std::lock_guard lock(mutex);
      in_use -= b.limit;
      free_buffers.push_back(std::move(b));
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
  void give_compressor(Compressor c) {
    std::lock_guard lock(mutex);
    free_compressors.push_back(std::move(c));
  }
};

// Where a job's compressed blocks go: the writer's queue, or straight into the writer when the
// writing thread runs the job itself.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  // Takes a block; false means stop.
  virtual bool put(Buffer block) = 0;
};

class QueueSink final : public BlockSink {
 public:
  QueueSink(State& state, std::size_t index) : state_(state), index_(index) {}
  bool put(Buffer block) override {
    {
      std::lock_guard lock(state_.mutex);
      if (!state_.cancelled) {
        state_.jobs[index_].blocks.push_back(std::move(block));
        state_.changed.notify_all();
        return true;
      }
    }
    state_.give(std::move(block));
    return false;
  }

 private:
  State& state_;
  std::size_t index_;
};

class DirectSink final : public BlockSink {
 public:
  DirectSink(State& state, Writer& writer, const EntrySource& source)
      : state_(state), writer_(writer), source_(source) {}
  bool put(Buffer block) override {
    bool ok = begin();
    if (ok) {
      if (auto status = writer_.write_compressed(std::span(block.data.get(), block.size)); !status) {
        error_ = status.error();
        ok = false;
      }
    }
    state_.give(std::move(block));
    return ok;
  }
  bool begin() {
    if (begun_ || error_) return !error_;
    if (auto status = writer_.begin_entry(source_.name, source_.size_hint); !status) {
      error_ = status.error();
      return false;
    }
    begun_ = true;
    return true;
  }
  bool begun() const { return begun_; }
  const std::optional<WriteError>& error() const { return error_; }

 private:
  State& state_;
  Writer& writer_;
  const EntrySource& source_;
  bool begun_ = false;
  std::optional<WriteError> error_;
};

struct JobResult {
  bool stopped = false;  // the sink refused a block or the run was cancelled
  std::optional<platform::IoError> skipped;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

platform::IoError out_of_memory() { return platform::IoError::custom(platform::IoErrorKind::other, "out of memory"); }

// Reads until `buffer` is full or the data ends.
Result<std::size_t, platform::IoError> fill(EntryData& data, Buffer& buffer) {
  buffer.size = 0;
  while (buffer.size < buffer.limit) {
    auto n = data.read(std::span(buffer.data.get() + buffer.size, buffer.limit - buffer.size));
    if (!n) return n.error();
    if (n.value() == 0) break;
    buffer.size += n.value();
  }
  return buffer.size;
}

// One zlib stream fed in pieces; its output goes to the sink in blocks of one piece.
class Streamer {
 public:
  Streamer(State& state, std::size_t index, BlockSink& sink, std::size_t piece)
      : state_(state), index_(index), sink_(sink), piece_(piece) {
    ok_ = deflateInit2(&stream_, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Streamer() {
    if (ok_) deflateEnd(&stream_);
    if (out_) state_.give(std::move(*out_));
  }
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;
  bool ok() const { return ok_; }

  // False means stop.
  bool feed(const std::byte* data, std::size_t size, bool last) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    int flush = last ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      if (!out_) {
        out_ = state_.take(index_, piece_);
        if (!out_) return false;
      }
      stream_.next_out = reinterpret_cast<Bytef*>(out_->data.get() + out_->size);
      stream_.avail_out = static_cast<uInt>(out_->limit - out_->size);
      int rc = deflate(&stream_, flush);
      out_->size = out_->limit - stream_.avail_out;
      if (rc == Z_STREAM_ERROR) return false;
      bool done = last ? rc == Z_STREAM_END : stream_.avail_in == 0 && stream_.avail_out > 0;
      if (out_->size == out_->limit || (done && last)) {
        Buffer block = std::move(*out_);
        out_.reset();
        if (!sink_.put(std::move(block))) return false;
      }
      if (done) return true;
    }
  }

 private:
  State& state_;
  std::size_t index_;
  BlockSink& sink_;
  std::size_t piece_;
  z_stream stream_{};
  bool ok_ = false;
  std::optional<Buffer> out_;
};

class JobRunner {
 public:
  JobRunner(State& state, std::size_t index, const EntrySource& source, const ParallelOptions& options,
            BlockSink& sink)
      : state_(state), index_(index), source_(source), options_(options), sink_(sink) {}

  JobResult run() {
    auto opened = source_.open ? source_.open()
                               : Result<std::unique_ptr<EntryData>, platform::IoError>(
                                     platform::IoError::custom(platform::IoErrorKind::other, "no data"));
    if (!opened) return skip(opened.error());
    EntryData& data = *opened.value();
    if (source_.size_hint > options_.whole_bytes) return stream(data, nullptr);

    // Small enough to read whole: one libdeflate call. A little room for a file that grew
    // since it was listed; past that it is streamed after all.
    std::size_t whole = static_cast<std::size_t>(std::min<std::uint64_t>(
        source_.size_hint + 64 * 1024, options_.whole_bytes));
    auto input = state_.take(index_, whole);
    if (!input) return stop();
    auto filled = fill(data, *input);
    if (!filled) return give_and(std::move(*input), skip(filled.error()));
    if (input->size == input->limit) {
      std::byte probe;
      auto more = data.read(std::span(&probe, 1));
      if (!more) return give_and(std::move(*input), skip(more.error()));
      if (more.value() == 1) {
        input->size = input->limit;
        return stream(data, &*input, probe);
      }
    }
    return compress_whole(std::move(*input));
  }

 private:
  JobResult skip(platform::IoError error) {
    JobResult r;
    r.skipped = std::move(error);
    return r;
  }
  JobResult stop() {
    JobResult r;
    r.stopped = true;
    return r;
  }
  JobResult give_and(Buffer buffer, JobResult r) {
    state_.give(std::move(buffer));
    return r;
  }

  JobResult compress_whole(Buffer input) {
    Compressor compressor = state_.take_compressor();
    if (!compressor) return give_and(std::move(input), skip(out_of_memory()));
    std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), input.size);
    auto out = state_.take(index_, bound);
    if (!out) {
      state_.give_compressor(std::move(compressor));
      return give_and(std::move(input), stop());
    }
    out->size = libdeflate_deflate_compress(compressor.get(), input.data.get(), input.size, out->data.get(), bound);
    state_.give_compressor(std::move(compressor));
    JobResult r;
    r.crc = libdeflate_crc32(0, input.data.get(), input.size);
    r.size = input.size;
    state_.give(std::move(input));
    if (!sink_.put(std::move(*out))) r.stopped = true;
    return r;
  }

  // Streams the data through zlib; `prefix` (and the byte `probe` after it) were read already.
  JobResult stream(EntryData& data, Buffer* prefix, std::byte probe = {}) {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    Streamer streamer(state_, index_, sink_, options_.piece_bytes);
    if (!streamer.ok()) {
      if (prefix) state_.give(std::move(*prefix));
      return skip(out_of_memory());
    }
    if (prefix) {
      crc = libdeflate_crc32(crc, prefix->data.get(), prefix->size);
      crc = libdeflate_crc32(crc, &probe, 1);
      size = prefix->size + 1;
      bool fed = streamer.feed(prefix->data.get(), prefix->size, false) && streamer.feed(&probe, 1, false);
      state_.give(std::move(*prefix));
      if (!fed) return stop();
    }
    auto input = state_.take(index_, options_.piece_bytes);
    if (!input) return stop();
    for (;;) {
      auto n = fill(data, *input);
      if (!n) return give_and(std::move(*input), skip(n.error()));
      bool last = input->size < input->limit;
      crc = libdeflate_crc32(crc, input->data.get(), input->size);
      size += input->size;
      if (!streamer.feed(input->data.get(), input->size, last)) return give_and(std::move(*input), stop());
      if (last) break;
    }
    state_.give(std::move(*input));
    JobResult r;
    r.crc = crc;
    r.size = size;
    return r;
  }

  State& state_;
  std::size_t index_;
  const EntrySource& source_;
  const ParallelOptions& options_;
  BlockSink& sink_;
};

}  // namespace

WriteStatus write_entries(Writer& writer, std::span<const EntrySource> sources, const ParallelOptions& options,
                          const EntryDone& done) {
  auto state = std::make_shared<State>();
  state->budget = options.budget_bytes;
  state->jobs = std::vector<Job>(sources.size());
  unsigned parallelism = options.parallelism ? options.parallelism : std::max(1u, std::thread::hardware_concurrency());
  ParallelOptions opts = options;
  if (opts.piece_bytes < 64 * 1024) opts.piece_bytes = 64 * 1024;
  if (opts.whole_bytes < opts.piece_bytes) opts.whole_bytes = opts.piece_bytes;

  std::size_t next_dispatch = 0;
  auto dispatch_up_to = [&](std::size_t end) {
    if (!opts.post) return;
    for (; next_dispatch < end && next_dispatch < sources.size(); ++next_dispatch) {
      std::size_t index = next_dispatch;
      {
        std::lock_guard lock(state->mutex);
        state->jobs[index].dispatched = true;
      }
      const EntrySource* source = &sources[index];
      opts.post([state, index, source, opts] {
        {
          std::lock_guard lock(state->mutex);
          Job& job = state->jobs[index];
          if (job.claimed) return;
          job.claimed = true;
          ++state->running;
        }
        QueueSink sink(*state, index);
        JobResult r;
        try {
          r = JobRunner(*state, index, *source, opts, sink).run();
        } catch (const std::exception& e) {
          // Out of memory, most likely: leave the entry out rather than end the process.
          r.skipped = platform::IoError::custom(platform::IoErrorKind::other, e.what());
        }
        {
          std::lock_guard lock(state->mutex);
          Job& job = state->jobs[index];
          job.finished = true;
          job.stopped = r.stopped;
          job.skipped = r.skipped;
          job.crc = r.crc;
          job.size = r.size;
          --state->running;
        }
        state->changed.notify_all();
      });
    }
  };

  // Nothing may run once this returns: jobs not started are claimed here, running ones awaited.
  struct WindDown {
    State& state;
    ~WindDown() {
      std::unique_lock lock(state.mutex);
      state.cancelled = true;
      for (Job& job : state.jobs) {
        if (job.dispatched) job.claimed = true;
      }
      state.changed.notify_all();
      state.changed.wait(lock, [&] { return state.running == 0; });
    }
  } wind_down{*state};

  std::optional<WriteError> failure;
  for (std::size_t i = 0; i < sources.size() && !failure; ++i) {
    dispatch_up_to(i + parallelism);
    bool run_here = false;
    {
      std::lock_guard lock(state->mutex);
      state->head = i;
      Job& job = state->jobs[i];
      if (!job.claimed) {
        job.claimed = true;
        run_here = true;
      }
    }
    state->changed.notify_all();

    EntryOutcome outcome;
    if (run_here) {
      DirectSink sink(*state, writer, sources[i]);
      JobResult r;
      try {
        r = JobRunner(*state, i, sources[i], opts, sink).run();
      } catch (const std::exception& e) {
        r = JobResult{};
        r.skipped = platform::IoError::custom(platform::IoErrorKind::other, e.what());
      }
      if (sink.error()) {
        failure = sink.error();
        break;
      }
      if (r.stopped) {
        failure = WriteError::misuse("an entry's compression stopped");
        break;
      }
      if (r.skipped) {
        if (sink.begun()) {
          if (auto status = writer.abandon_entry(); !status) failure = status.error();
        }
        outcome.skipped = r.skipped;
      } else {
        if (!sink.begin()) {
          failure = sink.error();
          break;
        }
        if (auto status = writer.end_entry(r.crc, r.size); !status) {
          failure = status.error();
          break;
        }
        outcome.written = true;
        outcome.bytes = r.size;
      }
    } else {
      bool begun = false;
      for (;;) {
        Buffer block;
        bool finished = false;
        {
          std::unique_lock lock(state->mutex);
          Job& job = state->jobs[i];
          state->changed.wait(lock, [&] { return !job.blocks.empty() || job.finished; });
          if (!job.blocks.empty()) {
            block = std::move(job.blocks.front());
            job.blocks.pop_front();
          } else {
            finished = true;
          }
        }
        if (finished) break;
        WriteStatus status;
        if (!begun) {
          status = writer.begin_entry(sources[i].name, sources[i].size_hint);
          begun = status.ok();
        }
        if (status) status = writer.write_compressed(std::span(block.data.get(), block.size));
        state->give(std::move(block));
        if (!status) {
          failure = status.error();
          break;
        }
      }
      if (failure) break;
      Job result;
      {
        std::lock_guard lock(state->mutex);
        result.stopped = state->jobs[i].stopped;
        result.skipped = state->jobs[i].skipped;
        result.crc = state->jobs[i].crc;
        result.size = state->jobs[i].size;
      }
      if (result.stopped) {
        failure = WriteError::misuse("an entry's compression stopped");
        break;
      }
      if (result.skipped) {
        if (begun) {
          if (auto status = writer.abandon_entry(); !status) {
            failure = status.error();
            break;
          }
        }
        outcome.skipped = result.skipped;
      } else {
        WriteStatus status;
        if (!begun) status = writer.begin_entry(sources[i].name, sources[i].size_hint);
        if (status) status = writer.end_entry(result.crc, result.size);
        if (!status) {
          failure = status.error();
          break;
        }
        outcome.written = true;
        outcome.bytes = result.size;
      }
    }
    if (done) done(i, outcome);
  }
  if (failure) return *failure;
  return {};
}

}  // namespace varn::zip
