/*
 * Runs write_entries over entries held in memory and reads the archives back to compare names,
 * contents, outcomes and, in places, every byte. Items become EntrySources through sources_of,
 * each opening a MemoryData that can fail on request, and run drives them through a Writer into a
 * temporary file. Pool stands for the caller's threads, and small_pieces sets low limits so that
 * modest entries are already cut into blocks. Sources refer to their items and counters, and post
 * functions to their pool, so those must outlive the run.
 */
#include "varn/zip/parallel.hpp"

#include "varn/platform/read_only_file.hpp"
#include "varn/zip/reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "archive_check.hpp"

namespace fs = std::filesystem;
namespace zt = varn::zip::testing;
using zt::names_of;
using zt::read_entry;
using varn::Result;
using varn::platform::IoError;
using varn::platform::IoErrorKind;
using varn::zip::EntryData;
using varn::zip::EntryOutcome;
using varn::zip::EntrySource;
using varn::zip::ParallelOptions;
using varn::zip::Writer;

namespace {

// Data held in memory, handed out in reads of at most `step` bytes, failing after `fail_after`
// bytes when asked to. Counts live instances and reads so tests can see what still runs.
struct Counters {
  // Atomic because data may be opened and destroyed on pool threads as well as on the calling one.
  // Zero after a run means that everything opened was also destroyed.
  std::atomic<int> live{0};
  // Counts attempts, including those that go on to fail, since it rises before the failure is
  // decided.
  std::atomic<int> opened{0};
};

class MemoryData final : public EntryData {
 public:
  MemoryData(const std::string& bytes, std::size_t step, std::optional<std::size_t> fail_after, Counters& counters)
      : bytes_(bytes), step_(step), fail_after_(fail_after), counters_(counters) {
    ++counters_.live;
  }
  ~MemoryData() override { --counters_.live; }
  Result<std::size_t, IoError> read(std::span<std::byte> buffer) override {
    // The error comes only once exactly fail_after bytes were handed out, so the caller has
    // already taken in good data. With fail_after 20'000, the reads before the error add up to
    // 20'000 bytes, whatever their sizes.
    if (fail_after_ && at_ >= *fail_after_) return IoError::from_os(EIO);
    // At the end of the data the last term is 0, so the read returns 0, which marks the end.
    std::size_t n = std::min({buffer.size(), step_, bytes_.size() - at_});
    if (fail_after_) n = std::min(n, *fail_after_ - at_);
    std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  // Only a reference, so the string must outlive every reader opened on it.
  const std::string& bytes_;
  std::size_t step_;
  std::optional<std::size_t> fail_after_;
  std::size_t at_ = 0;
  Counters& counters_;
};

struct Item {
  std::string name;
  std::string bytes;
  // Passed on as the size hint and free to differ from the real size, as when a file grows after
  // being listed.
  std::uint64_t hint;
  bool fails_to_open = false;
  std::optional<std::size_t> fail_after = std::nullopt;
};

std::vector<EntrySource> sources_of(const std::vector<Item>& items, Counters& counters, std::size_t step = 1 << 20) {
  std::vector<EntrySource> out;
  for (const Item& item : items) {
    EntrySource source;
    source.name = item.name;
    source.size_hint = item.hint;
    // Holds a reference to the element in the caller's vector, not to the loop variable, so the
    // vector must neither go away nor reallocate while the sources are in use. The step is copied.
    source.open = [&item, &counters, step]() -> Result<std::unique_ptr<EntryData>, IoError> {
      ++counters.opened;
      if (item.fails_to_open) return IoError::from_os(EACCES);
      return std::unique_ptr<EntryData>(std::make_unique<MemoryData>(item.bytes, step, item.fail_after, counters));
    };
    out.push_back(std::move(source));
  }
  return out;
}

// Every third byte is 'a' and the rest are random, so the data shrinks somewhat but can never
// become tiny. A fixed seed gives the same bytes on each run.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 3 == 0 ? 'a' : random());
  return out;
}

// A small pool of threads that takes the writer's jobs.
class Pool {
 public:
  explicit Pool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          std::function<void()> job;
          {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            // Tests the queue and not stop_, so a stopping pool still runs every job already
            // queued before its threads leave.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
          }
          // Runs after the lock is released; otherwise the jobs would run one at a time, and a job
          // that posts another would block on the mutex.
          job();
        }
      });
    }
  }
  ~Pool() {
    {
      // Set under the mutex so that a worker which has just found nothing to do cannot miss the
      // wake-up before it goes to sleep.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // The returned function keeps a pointer to the pool, so it must not be called after the pool is
  // destroyed.
  std::function<void(std::function<void()>)> post() {
    return [this](std::function<void()> job) {
      {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
      }
      wake_.notify_one();
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

struct WriteRun {
  fs::path archive;
  varn::zip::WriteStatus status;
  std::vector<std::pair<std::size_t, EntryOutcome>> outcomes;
};

WriteRun run(const zt::TempFolder& dir, const std::vector<EntrySource>& sources, const ParallelOptions& options) {
  WriteRun r;
  r.archive = dir / "out.zip";
  zt::ArchiveFile file(r.archive);
  Writer writer(file.output());
  // The callback appends without a lock, so it counts on outcomes being reported one at a time.
  // Their order in the vector is the order of the calls.
  r.status = varn::zip::write_entries(writer, sources, options,
                                      [&](std::size_t i, const EntryOutcome& o) { r.outcomes.emplace_back(i, o); });
  // The archive is finished only when all entries went through; otherwise the first error is kept
  // as the status.
  if (r.status) r.status = writer.finish();
  // Closed before returning because the tests reopen the archive by its path.
  EXPECT_TRUE(file.close());
  return r;
}

// Log-like text: most of it refers back a few KiB, so a block that could not see the data
// before it would come out clearly larger.
std::string log_lines(std::size_t size, unsigned seed) {
  static const char* words[] = {"Saving chunks",  "joined the game",      "lost connection",
                                "Can't keep up!", "All chunks are saved", "moved too quickly"};
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < size) {
    out += "[" + std::to_string(random() % 24) + ":" + std::to_string(random() % 60) + "] [Server thread/INFO]: ";
    out += words[random() % 6];
    out += " " + std::to_string(random() % 1000) + "\n";
  }
  // The loop ends up to one line past the wanted size, so the last line is cut to hit it exactly.
  out.resize(size);
  return out;
}

// The same data as one raw Deflate stream of zlib's, level 6, in one call.
std::size_t one_stream_size(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so the single deflate call with Z_FINISH can consume all the input.
  std::string out(compressBound(static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  std::size_t size = out.size() - z.avail_out;
  deflateEnd(&z);
  return size;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Neither the opening nor the lookup is checked, so the archive must be readable and must hold the
// name.
varn::zip::EntryInfo entry_info(const fs::path& archive, const std::string& name) {
  std::error_code ec;
  auto file = varn::platform::ReadOnlyFile::open(archive, ec);
  auto reader = varn::zip::Reader::open(file);
  return reader.entry(*reader.find(name));
}

// The limits are low on purpose: a 700'000-byte entry spans eleven blocks of 64 KiB, and the 1 MiB
// budget is far less than the roughly 7.9 MB of mixed_items.
ParallelOptions small_pieces(std::function<void(std::function<void()>)> post) {
  ParallelOptions o;
  o.post = std::move(post);
  o.parallelism = 6;
  o.budget_bytes = 1 << 20;
  o.whole_bytes = 256 * 1024;
  o.block_bytes = 64 * 1024;
  o.bytes_per_thread = 0;  // small entries, every thread
  return o;
}

// Small files, files near the whole-file size, large streamed files and an empty one.
std::vector<Item> mixed_items() {
  std::vector<Item> items;
  for (int i = 0; i < 40; ++i) {
    // Neighbours differ widely in size, so later entries can be ready before earlier ones: i = 5
    // gives 705'000 bytes, 6 gives 262'144 (exactly whole_bytes in small_pieces), 7 gives none and
    // 8 gives 1'076.
    std::size_t size = (i % 5 == 0) ? 700'000 + i * 1000 : (i % 5 == 1) ? 256 * 1024 : (i % 5 == 2) ? 0 : 300 + i * 97;
    std::string name = "world/region/r." + std::to_string(i) + ".mca";
    items.push_back({name, noise(size, static_cast<unsigned>(i)), size});
  }
  return items;
}

}  // namespace

TEST(ParallelZipWriter, WritesEveryEntryInTheGivenOrderWithItsExactContent) {
  zt::TempFolder dir;
  auto items = mixed_items();
  Counters counters;
  // Reads of at most 10'000 bytes mean that a 64 KiB block needs at least seven of them.
  auto sources = sources_of(items, counters, 10'000);
  Pool pool(6);
  WriteRun r = run(dir, sources, small_pieces(pool.post()));
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  std::vector<std::string> expected;
  for (const Item& item : items) expected.push_back(item.name);
  EXPECT_EQ(names_of(r.archive), expected);
  for (const Item& item : items) EXPECT_EQ(read_entry(r.archive, item.name), item.bytes) << item.name;
  ASSERT_EQ(r.outcomes.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(r.outcomes[i].first, i);
    EXPECT_TRUE(r.outcomes[i].second.written);
    EXPECT_EQ(r.outcomes[i].second.bytes, items[i].bytes.size());
  }
  EXPECT_TRUE(zt::unzip_accepts(r.archive));
  EXPECT_TRUE(zt::python_accepts(r.archive));
  // The pool is still alive here, so its destructor cannot be what ended the last reader.
  EXPECT_EQ(counters.live.load(), 0);
}

TEST(ParallelZipWriter, WithoutAPoolOrWithAPoolThatNeverRunsTheCallingThreadDoesAllTheWork) {
  auto items = mixed_items();
  for (bool stuck_pool : {false, true}) {
    zt::TempFolder dir;
    Counters counters;
    auto sources = sources_of(items, counters);
    std::vector<std::function<void()>> never_run;
    // Left empty, this means no pool. In the second round it accepts jobs but only stores them, so
    // a writer that waited for a posted job to start would hang.
    std::function<void(std::function<void()>)> post;
    if (stuck_pool) post = [&](std::function<void()> job) { never_run.push_back(std::move(job)); };
    WriteRun r = run(dir, sources, small_pieces(post));
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    EXPECT_EQ(names_of(r.archive).size(), items.size());
    EXPECT_EQ(read_entry(r.archive, items[5].name), items[5].bytes);
    EXPECT_EQ(stuck_pool, !never_run.empty());
    // Jobs the pool gets to late find their entries taken and do nothing.
    int opened = counters.opened.load();
    // The Writer inside run is gone by now, so a late job must find out that no work is left
    // without touching it.
    for (auto& job : never_run) job();
    EXPECT_EQ(counters.opened.load(), opened);
    // One opening for each entry also shows that none was opened twice.
    EXPECT_EQ(opened, static_cast<int>(items.size()));
  }
}

TEST(ParallelZipWriter, AnEntryThatCannotBeOpenedOrReadIsLeftOutAndReported) {
  zt::TempFolder dir;
  std::vector<Item> items = {
      {"a.txt", "alpha", 5},
      {"locked.dat", "never read", 10, true},
      {"broken-small.dat", noise(50'000, 1), 50'000, false, 20'000},
      {"broken-large.dat", noise(900'000, 2), 900'000, false, 700'000},  // after pieces were written
      {"z.txt", "omega", 5},
  };
  for (bool with_pool : {false, true}) {
    Counters counters;
    // At 64 KiB a read, broken-large.dat needs at least eleven reads to reach its failure at
    // 700'000 bytes.
    auto sources = sources_of(items, counters, 64 * 1024);
    Pool pool(3);
    WriteRun r = run(dir, sources, small_pieces(with_pool ? pool.post() : nullptr));
    // A source that fails costs only its own entry; the run as a whole still succeeds.
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    EXPECT_THAT(names_of(r.archive), ::testing::ElementsAre("a.txt", "z.txt"));
    EXPECT_EQ(read_entry(r.archive, "z.txt"), "omega");
    ASSERT_EQ(r.outcomes.size(), 5u);
    EXPECT_TRUE(r.outcomes[0].second.written);
    for (int i : {1, 2, 3}) {
      EXPECT_FALSE(r.outcomes[i].second.written) << i;
      ASSERT_TRUE(r.outcomes[i].second.skipped.has_value()) << i;
    }
    EXPECT_EQ(r.outcomes[1].second.skipped->kind(), IoErrorKind::permission_denied);
    EXPECT_TRUE(zt::unzip_accepts(r.archive));
    EXPECT_TRUE(zt::python_accepts(r.archive));
  }
}

TEST(ParallelZipWriter, AFileThatGrewPastItsListedSizeIsStoredWhole) {
  zt::TempFolder dir;
  // The hint of 100 bytes makes the entry look small, while its 2'000'000 bytes exceed even the
  // whole 1 MiB budget. The entry after it shows that the archive stays in step.
  std::vector<Item> items = {{"grew.log", noise(2'000'000, 4), 100}, {"after.txt", "after", 5}};
  Counters counters;
  auto sources = sources_of(items, counters, 100'000);
  Pool pool(2);
  WriteRun r = run(dir, sources, small_pieces(pool.post()));
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(read_entry(r.archive, "grew.log"), items[0].bytes);
  EXPECT_TRUE(zt::unzip_accepts(r.archive));
}

TEST(ParallelZipWriter, ABudgetSmallerThanOnePieceStillFinishes) {
  zt::TempFolder dir;
  auto items = mixed_items();
  Counters counters;
  auto sources = sources_of(items, counters);
  Pool pool(8);
  ParallelOptions options = small_pieces(pool.post());
  options.parallelism = 8;
  // Smaller than a single 64 KiB block, so if a piece had to fit into the budget before it could
  // start, the run would never end.
  options.budget_bytes = 1000;
  WriteRun r = run(dir, sources, options);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(names_of(r.archive).size(), items.size());
  EXPECT_TRUE(zt::unzip_accepts(r.archive));
}

TEST(ParallelZipWriter, RunsNoMorePoolJobsAtOnceThanTheEntriesBytesCallFor) {
  // Declared before the pool, and so destroyed after its threads are joined, because the wrapped
  // jobs still use the mutex and the counters when they end.
  std::mutex mutex;
  unsigned running = 0;
  unsigned most = 0;
  Pool pool(8);
  auto counted = [&](std::function<void()> job) {
    pool.post()([&, job = std::move(job)] {
      {
        std::lock_guard lock(mutex);
        most = std::max(most, ++running);
      }
      job();
      std::lock_guard lock(mutex);
      --running;
    });
  };
  zt::TempFolder dir;
  auto items = mixed_items();  // about 8 MB
  Counters counters;
  auto sources = sources_of(items, counters);
  ParallelOptions options = small_pieces(counted);
  options.parallelism = 8;
  // About 7.9 MB at 4 MiB a thread is less than two full shares, so this limit must hold the run
  // down although parallelism and the pool both allow eight.
  options.bytes_per_thread = 4 << 20;
  WriteRun r = run(dir, sources, options);
  ASSERT_TRUE(r.status.ok());
  for (const Item& item : items) EXPECT_EQ(read_entry(r.archive, item.name), item.bytes) << item.name;
  // Exactly one, so a run that never used the pool would fail here too.
  EXPECT_EQ(most, 1u);
}

TEST(ParallelZipWriter, AWriterFailureEndsTheRunWithNothingLeftRunning) {
  class FullDisk final : public varn::zip::Output {
   public:
    varn::platform::IoStatus write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
      // Nothing is stored; only the end of each write is checked. The mixed items hold over 5 MB
      // of random bytes, which cannot be compressed below this limit, so the failure is certain to
      // come.
      if (offset + bytes.size() > 1'500'000) return IoError::from_os(ENOSPC);
      return std::nullopt;
    }
    varn::platform::IoStatus truncate(std::uint64_t) override { return std::nullopt; }
  } disk;
  auto items = mixed_items();
  Counters counters;
  auto sources = sources_of(items, counters, 4096);
  Pool pool(6);
  Writer writer(disk);
  std::size_t reported = 0;
  // The pool outlives this call, so only write_entries itself can have waited for the jobs before
  // the live count is checked.
  auto status = varn::zip::write_entries(writer, sources, small_pieces(pool.post()),
                                         [&](std::size_t, const EntryOutcome&) { ++reported; });
  ASSERT_FALSE(status.ok());
  ASSERT_TRUE(status.error().io_error().has_value());
  EXPECT_EQ(status.error().io_error()->kind(), IoErrorKind::storage_full);
  EXPECT_LT(reported, items.size());
  // Every job has ended: no entry's data is still open.
  EXPECT_EQ(counters.live.load(), 0);
}

TEST(ParallelZipWriter, AnEntryOfManyBlocksIsOneStreamAsSmallAsZlibsOwnWhateverThePool) {
  // Blocks of the size used unless told otherwise: text whose matches cross the blocks' edges,
  // then noise.
  const std::size_t block = ParallelOptions{}.block_bytes;
  std::vector<Item> items = {{"logs/latest.log", log_lines(5 * block + 777, 1), 5 * block + 777},
                             {"world/region/r.0.0.mca", noise(3 * block + 5, 2), 3 * block + 5},
                             {"after.txt", "after", 5}};
  std::string first_archive;
  // Zero means no post function at all; a pool of one thread is still built then but stays idle.
  // All other options are equal, so only the threads differ between the rounds.
  for (unsigned threads : {0u, 1u, 4u}) {
    zt::TempFolder dir;
    Counters counters;
    auto sources = sources_of(items, counters, 100'000);
    Pool pool(std::max(threads, 1u));
    ParallelOptions options;
    if (threads) options.post = pool.post();
    options.parallelism = 6;
    options.bytes_per_thread = 0;
    WriteRun r = run(dir, sources, options);
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    for (const Item& item : items) EXPECT_EQ(read_entry(r.archive, item.name), item.bytes) << item.name;
    EXPECT_TRUE(zt::unzip_accepts(r.archive));
    EXPECT_TRUE(zt::python_accepts(r.archive));
    // A block that does not see the data before it loses little: the size holds against one stream.
    auto log = entry_info(r.archive, "logs/latest.log");
    // Allows half a percent over zlib: if one stream took 200'000 bytes, the entry could take
    // 201'000.
    EXPECT_LE(static_cast<double>(log.compressed_size), 1.005 * static_cast<double>(one_stream_size(items[0].bytes)));
    EXPECT_LT(log.compressed_size, items[0].bytes.size() / 3);
    std::string bytes = file_bytes(r.archive);
    if (first_archive.empty()) first_archive = bytes;
    // The first round sets the reference, and the others must match it byte for byte, so neither
    // the cuts nor the compressed data may depend on which thread finishes first.
    EXPECT_EQ(bytes, first_archive) << threads << " threads";
  }
}

TEST(ParallelZipWriter, TheArchiveIsTheSameWithOrWithoutAPoolWhenNothingIsTuned) {
  // Entries on both sides of every size a piece could be cut at.
  std::vector<Item> items;
  for (std::size_t size : {std::size_t{0}, std::size_t{900}, std::size_t{300'000}, std::size_t{1'500'000},
                           std::size_t{3'000'000}, std::size_t{9'000'000}, std::size_t{17'000'000}}) {
    // The size also serves as the seed, so each entry has its own text, the same in both rounds.
    items.push_back({"world/f" + std::to_string(size) + ".dat", log_lines(size, static_cast<unsigned>(size)), size});
  }
  std::string first_archive;
  for (bool with_pool : {false, true}) {
    zt::TempFolder dir;
    Counters counters;
    auto sources = sources_of(items, counters);
    Pool pool(4);
    ParallelOptions options;
    if (with_pool) options.post = pool.post();
    WriteRun r = run(dir, sources, options);
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    for (const Item& item : items) EXPECT_EQ(read_entry(r.archive, item.name), item.bytes) << item.name;
    std::string bytes = file_bytes(r.archive);
    if (first_archive.empty()) first_archive = bytes;
    // Compared as a bool because a failing EXPECT_EQ would try to print archives of megabytes.
    EXPECT_TRUE(bytes == first_archive) << "pool " << with_pool << ": " << bytes.size() << " bytes against "
                                        << first_archive.size();
  }
}

TEST(ParallelZipWriter, AnEntryEndingAtOrNearABlockEdgeReadsBackWhole) {
  // Must equal block_bytes in small_pieces, or the sizes below would no longer fall on block
  // edges.
  constexpr std::size_t block = 64 * 1024;
  struct Case {
    std::size_t size;
    std::uint64_t hint;
  };
  // Besides sizes on and one byte beside an edge, there is an entry of exactly whole_bytes with a
  // hint of 0, and one a single byte larger with a true hint.
  const Case cases[] = {
      {block, block}, {3 * block, 3 * block},          {3 * block - 1, 3 * block - 1}, {3 * block + 1, 3 * block + 1},
      {4 * block, 0}, {256 * 1024 + 1, 256 * 1024 + 1}};
  for (bool with_pool : {false, true}) {
    for (const Case& c : cases) {
      zt::TempFolder dir;
      std::vector<Item> items = {{"edge.dat", log_lines(c.size, static_cast<unsigned>(c.size)), c.hint},
                                 {"z.txt", "omega", 5}};
      Counters counters;
      // Reads can be as long as a block, so with 3 * block bytes three full reads may use up the
      // data with no sign of the end; only the next read, returning 0, shows that the third block
      // was the last.
      auto sources = sources_of(items, counters, block);
      Pool pool(3);
      WriteRun r = run(dir, sources, small_pieces(with_pool ? pool.post() : nullptr));
      ASSERT_TRUE(r.status.ok()) << r.status.error().message();
      EXPECT_EQ(read_entry(r.archive, "edge.dat"), items[0].bytes) << c.size << " pool " << with_pool;
      EXPECT_EQ(read_entry(r.archive, "z.txt"), "omega");
      EXPECT_TRUE(zt::unzip_accepts(r.archive)) << c.size;
      ASSERT_EQ(r.outcomes.size(), 2u);
      EXPECT_EQ(r.outcomes[0].second.bytes, c.size);
    }
  }
}
