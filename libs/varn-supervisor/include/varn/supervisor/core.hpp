// The members of a supervisor that console lines and resource samples touch: the line
// counter, the console and metrics histories, the player set, the state cell and the
// event publisher. The full supervisor builds on this and supplies `deliver`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "varn/supervisor/events.hpp"
#include "varn/supervisor/records.hpp"

namespace varn::supervisor {

// First-in first-out list with a fixed limit (0 counts as 1): a push at the limit drops
// the oldest entry. Not locked; its owner holds the lock.
template <class T>
class BoundedHistory {
 public:
  explicit BoundedHistory(std::size_t limit, std::size_t reserve = 0) : limit_(limit == 0 ? 1 : limit) {
    items_.reserve(reserve < limit_ ? reserve : limit_);
  }

  void push(T&& item) { place(std::move(item)); }
  // Once full, the copy is assigned over the oldest entry, so that entry's storage is used
  // again rather than a new one made for each copy.
  void push(const T& item) { place(item); }

  // Copies of the newest n entries, oldest first.
  std::vector<T> tail(std::size_t n) const {
    const std::size_t count = n < items_.size() ? n : items_.size();
    std::vector<T> out;
    out.reserve(count);
    const std::size_t size = items_.size();
    for (std::size_t i = size - count; i < size; ++i) out.push_back(items_[(head_ + i) % size]);
    return out;
  }

  void clear() {
    items_.clear();
    head_ = 0;
  }

  std::size_t size() const { return items_.size(); }
  std::size_t limit() const { return limit_; }

 private:
  template <class U>
  void place(U&& item) {
    if (items_.size() < limit_) {
      items_.push_back(std::forward<U>(item));
      return;
    }
    items_[head_] = std::forward<U>(item);
    head_ = (head_ + 1) % limit_;
  }

  std::size_t limit_;
  std::size_t head_ = 0;  // index of the oldest entry once the list is full
  std::vector<T> items_;
};

// The player names online, in byte order (upper case before lower case).
using PlayerNames = std::set<std::string, std::less<>>;

class SupervisorCore {
 public:
  SupervisorCore(std::size_t console_history_lines, std::size_t metrics_history_samples);
  virtual ~SupervisorCore() = default;
  SupervisorCore(const SupervisorCore&) = delete;
  SupervisorCore& operator=(const SupervisorCore&) = delete;

  // Hands the event to every current subscriber; never waits, and drops it when nobody
  // listens. While this thread holds the core's events (HeldEvents) it joins them instead.
  void publish(SupervisorEvent event);

  // The state last stored, read without waiting on anything but the state's own lock.
  ServerState current_state() const;

  // Stores the state and announces a real change with "state_changed" (sent after the
  // lock is released). Setting the state it already has sends nothing.
  void set_state(ServerState next);
  // The same, but only while the state is `expected`; true when it was.
  bool set_state_if(ServerState expected, ServerState next);

  // Line numbers for the whole life of the supervisor, never reset.
  std::uint64_t next_seq() { return seq_.fetch_add(1, std::memory_order_relaxed); }

  // Each lock guards only its own member; hold at most one at a time and never while publishing.
  mutable std::mutex console_lock;
  BoundedHistory<LogLine> console_history;

  mutable std::mutex metrics_lock;
  BoundedHistory<ProcessMetrics> metrics_history;

  mutable std::mutex player_lock;
  PlayerNames players;

  // Copies taken under the member's lock.
  std::vector<LogLine> recent_output(std::size_t n) const;
  std::vector<ProcessMetrics> recent_metrics(std::size_t n) const;
  std::vector<std::string> players_snapshot() const;

 protected:
  // Hands the events on now: one, or several in order (`events` is left empty).
  virtual void deliver(SupervisorEvent event) = 0;
  virtual void deliver_many(std::vector<SupervisorEvent>& events);

 private:
  friend class HeldEvents;

  // The thread whose events wait in `held_` (only that thread touches them).
  std::atomic<std::thread::id> holder_{};
  std::vector<SupervisorEvent> held_;

  mutable std::shared_mutex state_lock_;
  ServerState state_ = ServerState::never_started;
  std::atomic<std::uint64_t> seq_{0};
};

// While it lives, the events this thread publishes on `core` wait and are delivered
// together when it ends (or every HELD_EVENTS_MAX of them), in the order published. The run
// loop holds the events of each turn of console lines, so a subscriber gets them with one
// lock and one wake-up. Events of other threads go out at once, as always.
class HeldEvents {
 public:
  static constexpr std::size_t HELD_EVENTS_MAX = 1024;

  explicit HeldEvents(SupervisorCore& core);
  ~HeldEvents();
  HeldEvents(const HeldEvents&) = delete;
  HeldEvents& operator=(const HeldEvents&) = delete;

 private:
  SupervisorCore& core_;
  bool holding_ = false;  // false inside another HeldEvents of the same thread
};

}  // namespace varn::supervisor
