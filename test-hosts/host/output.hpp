// Where the harness's lines go, in order: straight to a writer on the caller's thread (tests
// in one process), or through a bounded queue to a writer thread of its own (the test hosts),
// so that a reader that is behind costs lines, never the back end's time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varn::desktop::headless {

using LineWriter = std::function<void(const std::string& line)>;
// Writes the lines (each without its line feed) in order, at once.
using BatchWriter = std::function<void(std::span<const std::string> lines)>;

struct OutputLine {
  std::string text;
  // Not empty: the line may give way when the reader is behind, the count of those dropped
  // then going out in their place as this event ({"event":lag_name,"payload":count}).
  std::string_view lag_name;
};

class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // Takes the lines, in order after every line taken before.
  virtual void put(std::span<OutputLine> lines) = 0;
  // Returns once every line taken so far is written (or dropped and counted), whatever comes
  // after.
  virtual void flush() {}
};

// Every line written at once, none dropped.
class DirectOutput final : public LineOutput {
 public:
  explicit DirectOutput(LineWriter write) : write_(std::move(write)) {}
  void put(std::span<OutputLine> lines) override {
    for (const auto& line : lines) write_(line.text);
  }

 private:
  LineWriter write_;
};

struct OutputLimits {
  std::size_t droppable_lines = 65536;      // droppable lines waiting at most
  std::size_t droppable_bytes = 16u << 20;  // and their text at most
  std::size_t batch_bytes = 1u << 20;       // one write at most (a single bigger line still goes, alone)
};

// Lines wait here for the writer thread, which hands them on a batch at a time. When the
// droppable lines waiting pass their limits, the oldest of them give way; every other line
// waits whatever comes.
class QueuedOutput final : public LineOutput {
 public:
  explicit QueuedOutput(BatchWriter write, OutputLimits limits = {});
  // Writes what waits, then ends the thread.
  ~QueuedOutput() override;

  void put(std::span<OutputLine> lines) override;
  void flush() override;

  // Lines dropped so far.
  std::uint64_t dropped() const;

 private:
  static constexpr std::size_t kNotDroppable = static_cast<std::size_t>(-1);
  struct Entry {
    std::string text;
    std::size_t lag_name = kNotDroppable;  // droppable: index of its lag event's name
    std::uint64_t lag = 0;                 // > 0: the count of lines dropped here
    bool droppable() const { return lag_name != kNotDroppable && lag == 0; }
  };
  void run();
  void drop_oldest_locked();
  std::size_t lag_name_locked(std::string_view name);

  BatchWriter write_;
  OutputLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> pending_;
  std::vector<std::string> lag_names_;  // the few lag event names seen
  std::size_t droppable_lines_ = 0;
  std::size_t droppable_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t accepted_ = 0;  // lines put so far
  std::uint64_t finished_ = 0;  // of them written, or dropped and their count written
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace varn::desktop::headless
