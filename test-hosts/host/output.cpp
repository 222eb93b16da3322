/*
 * Queues output lines and writes them in batches on a thread of its own, so that callers do not
 * wait for a slow reader. put() appends under the lock and trims droppable lines to the limits,
 * run() takes batches from the front and writes them, and flush() compares the running totals of
 * lines accepted and finished.
 */
#include "output.hpp"

#include <algorithm>

#include "varn/json/text.hpp"

namespace varn::desktop::headless {

// The thread enters run() at once, so the members it uses have to be initialised before writer_.
QueuedOutput::QueuedOutput(BatchWriter write, OutputLimits limits)
    : write_(std::move(write)), limits_(limits), writer_([this] { run(); }) {}

QueuedOutput::~QueuedOutput() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // run() returns only when the queue is empty, so joining writes out what is left.
  writer_.join();
}

// Names are only ever appended, so an index stored in an entry stays valid.
std::size_t QueuedOutput::lag_name_locked(std::string_view name) {
  auto known = std::find(lag_names_.begin(), lag_names_.end(), name);
  if (known == lag_names_.end()) known = lag_names_.insert(lag_names_.end(), std::string(name));
  return static_cast<std::size_t>(known - lag_names_.begin());
}

void QueuedOutput::put(std::span<OutputLine> lines) {
  {
    std::lock_guard lock(mutex_);
    accepted_ += lines.size();
    for (auto& line : lines) {
      Entry entry{std::move(line.text)};
      if (!line.lag_name.empty()) {
        entry.lag_name = lag_name_locked(line.lag_name);
        droppable_lines_ += 1;
        droppable_bytes_ += entry.text.size();
      }
      pending_.push_back(std::move(entry));
    }
    // A single droppable line larger than the byte limit is kept.
    while (droppable_lines_ > limits_.droppable_lines ||
           (droppable_bytes_ > limits_.droppable_bytes && droppable_lines_ > 1)) {
      drop_oldest_locked();
    }
  }
  changed_.notify_all();
}

// The oldest droppable line becomes a lag count, or joins the count right before it.
void QueuedOutput::drop_oldest_locked() {
  std::size_t at = 0;
  while (at < pending_.size() && !pending_[at].droppable()) ++at;
  if (at == pending_.size()) return;
  Entry& victim = pending_[at];
  droppable_lines_ -= 1;
  droppable_bytes_ -= victim.text.size();
  ++dropped_;
  // With a limit of one, three lines in a row become a count of 2 and the last line. A line of
  // another kind between them starts a new count, which keeps each report where its lines were.
  if (at > 0 && pending_[at - 1].lag > 0 && pending_[at - 1].lag_name == victim.lag_name) {
    pending_[at - 1].lag += 1;
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return;
  }
  victim.text.clear();
  victim.text.shrink_to_fit();
  victim.lag = 1;
}

void QueuedOutput::run() {
  std::vector<std::string> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and everything is out
    batch.clear();
    std::size_t bytes = 0;
    std::uint64_t covered = 0;  // lines put that the batch stands for
    while (!pending_.empty()) {
      Entry& entry = pending_.front();
      const std::size_t size = entry.lag > 0 ? 64 : entry.text.size();  // a lag report is short
      // The first entry is taken whatever its size, or a line over batch_bytes would block the
      // queue.
      if (!batch.empty() && bytes + size > limits_.batch_bytes) break;
      if (entry.lag > 0) {
        entry.text = R"({"event":)";
        json::append_string(entry.text, lag_names_[entry.lag_name]);
        entry.text += R"(,"payload":)";
        json::append_integer(entry.text, entry.lag);
        entry.text += '}';
      } else if (entry.droppable()) {
        droppable_lines_ -= 1;
        droppable_bytes_ -= entry.text.size();
      }
      bytes += entry.text.size();
      // Dropped lines count as finished through their report; otherwise flush() would wait for
      // them forever.
      covered += entry.lag > 0 ? entry.lag : 1;
      batch.push_back(std::move(entry.text));
      pending_.pop_front();
    }
    // Unlocked while writing, so put() can go on queueing.
    lock.unlock();
    write_(batch);
    lock.lock();
    finished_ += covered;
    changed_.notify_all();
  }
}

void QueuedOutput::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = accepted_;  // lines put later need not wait
  changed_.wait(lock, [&] { return finished_ >= target; });
}

std::uint64_t QueuedOutput::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace varn::desktop::headless
