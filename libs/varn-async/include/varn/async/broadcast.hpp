// A broadcast stream of fixed depth: publishing never waits, and every subscriber reads
// every event in publishing order unless it falls more than `depth` events behind. Such a
// subscriber's next read reports how many events it lost (`Lagged`) and it carries on with
// the oldest event still held, so it loses only what the stream no longer has. A batch read
// takes all it holds at once; a reader that takes one event at a time is handed every event
// held when its lag was reported, so that it too lags once per overrun rather than on
// nearly every read while the publisher stays ahead. Events the stream was told to keep (the
// `keep` test of make_broadcast) are never lost: a lagging subscriber still reads each of
// them, in order, right after the lag report. Once every sender is gone a subscriber reads
// what is left and then `Closed`.
//
//   BroadcastSender<Event> events = make_broadcast<Event>(4096, is_important);
//   Subscription<Event> sub = events.subscribe();   // sees events sent from now on
//   events.send(e);
//   events.send_many(several);                       // in order, one lock and one wake-up
//   for (;;) {
//     auto batch = co_await sub.receive_batch();     // everything there is, in one wake-up
//     if (batch.lagged) { ... batch.lagged events were lost ... }
//     for (const auto& e : batch.events) { ... *e ... }
//     if (batch.closed) break;
//   }
//
// One event at a time works too: `receive()` gives a BroadcastItem (an event, a `Lagged`
// or `Closed`). A publisher wakes a waiting subscriber once, not once per event: the
// wake-up is only sent again after a subscriber has found the stream empty.
//
// A subscription holds only the stream, never its owner: an object that keeps the sender
// (a supervisor) is not kept alive by its subscribers, and its stream closes when it goes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "varn/async/counted_sender.hpp"
#include "varn/async/waker.hpp"

namespace varn::async {

struct Lagged {
  std::uint64_t count = 0;
  bool operator==(const Lagged&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using BroadcastItem = std::variant<T, Lagged, Closed>;

// What one batch read gives: the count lost before these events, the events in order
// (shared with the other subscribers, so read-only, and valid while the batch lives), and
// whether the stream ended after them. The batch holds the blocks its events sit in, one
// reference per block rather than per event, so a reader's batch costs no shared count
// per event.
template <class T>
struct BroadcastBatch {
  std::uint64_t lagged = 0;
  std::vector<const T*> events;
  bool closed = false;
  std::vector<std::shared_ptr<const void>> holds;  // what keeps `events` alive
};

namespace detail {

template <class T>
struct BroadcastCore {
  // Events published together (one send or one send_many) share one allocation.
  using Block = std::vector<T>;
  using Keep = bool (*)(const T&);

  BroadcastCore(std::size_t d, Keep k) : depth(d == 0 ? 1 : d), keep(k), ring(depth) {}

  struct Slot {
    const T* event = nullptr;
    std::uint64_t block = 0;  // the number of the block it sits in
    bool kept = false;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t depth;
  Keep keep;               // events never lost to a lag; may be empty
  std::vector<Slot> ring;  // event number n sits at n % depth
  // The blocks the ring's slots point into, oldest first; blocks.front() is number `first_block`.
  std::deque<std::shared_ptr<const Block>> blocks;
  std::uint64_t first_block = 0;
  std::uint64_t published = 0;  // events sent so far
  std::size_t senders = 1;
  // Kept events that left the ring before every subscriber had read them, oldest first.
  std::deque<std::pair<std::uint64_t, std::shared_ptr<const T>>> kept;
  std::list<std::uint64_t> cursors;  // the next event number of every subscription
  WatchList watchers;                // every subscriber's waker and the select wakers watching them
  std::size_t blocked_readers = 0;   // threads inside a blocking receive's wait
  // A wake-up went out and no subscriber has found the stream empty since: they will all
  // look at the ring anyway, so further events need not wake anyone.
  bool signalled = false;

  std::uint64_t oldest_held() const { return published > depth ? published - depth : 0; }
  std::uint64_t slowest() const {
    std::uint64_t least = published;
    for (auto c : cursors) least = c < least ? c : least;
    return least;
  }
  const std::shared_ptr<const Block>& block_of(const Slot& slot) const { return blocks[slot.block - first_block]; }
  // The event as a pointer that keeps its block alive.
  std::shared_ptr<const T> share(const Slot& slot) const {
    return std::shared_ptr<const T>(block_of(slot), slot.event);
  }
  // Caller holds the lock.
  void wake_all() {
    if (signalled) return;
    signalled = true;
    watchers.notify_all();
    if (blocked_readers > 0) changed.notify_all();
  }
  void last_sender_gone() {
    signalled = false;  // the end must reach every reader
    wake_all();
  }
  // Puts the events of `block` into the ring, with one wake-up for all of them. Blocks no
  // slot points into any more are moved to `freed`, for the caller to free after the lock.
  void push(std::shared_ptr<const Block> block, std::vector<std::shared_ptr<const Block>>& freed) {
    const std::uint64_t number = first_block + blocks.size();
    blocks.push_back(std::move(block));
    const Block& events = *blocks.back();
    for (const T& event : events) {
      Slot& slot = ring[published % depth];
      if (published >= depth && slot.kept && slowest() <= published - depth) {
        kept.emplace_back(published - depth, share(slot));
      }
      slot.event = &event;
      slot.block = number;
      slot.kept = keep && keep(event);
      ++published;
    }
    if (!kept.empty()) {
      const auto least = slowest();
      while (!kept.empty() && kept.front().first < least) kept.pop_front();
    }
    const std::uint64_t oldest_block = ring[oldest_held() % depth].block;
    while (first_block < oldest_block) {
      freed.push_back(std::move(blocks.front()));
      blocks.pop_front();
      ++first_block;
    }
    wake_all();
  }
};

}  // namespace detail

template <class T>
class Subscription;
template <class T>
class BroadcastSender;

// `keep`, when given, marks the events no subscriber may lose to a lag. Keep them few: a
// kept event stays in memory until every subscriber has read past it.
template <class T>
BroadcastSender<T> make_broadcast(std::size_t depth, bool (*keep)(const T&) = nullptr);

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;

  void reset() { core_.reset(); }
  explicit operator bool() const { return static_cast<bool>(core_); }

  // Publishes one event; never waits. The oldest event is overwritten once `depth` are held.
  void send(T value) {
    if (!core_) return;
    auto block = std::make_shared<typename detail::BroadcastCore<T>::Block>();
    block->push_back(std::move(value));
    send_block(std::move(block));
  }

  // Publishes the events in order as if sent one by one, with one lock and one wake-up
  // for all of them; `values` is left empty, its room kept for the caller's next batch.
  void send_many(std::vector<T>& values) {
    if (!core_ || values.empty()) return;
    send_block(std::make_shared<typename detail::BroadcastCore<T>::Block>(std::make_move_iterator(values.begin()),
                                                                          std::make_move_iterator(values.end())));
    values.clear();
  }

  // A new subscription that reads the events sent after this call.
  Subscription<T> subscribe() const;

 private:
  template <class U>
  friend BroadcastSender<U> make_broadcast(std::size_t depth, bool (*keep)(const U&));
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {}

  // Allocated before and freed after the lock, so a reader waits for neither.
  void send_block(std::shared_ptr<typename detail::BroadcastCore<T>::Block> block) {
    std::vector<std::shared_ptr<const typename detail::BroadcastCore<T>::Block>> freed;
    std::lock_guard lock(core_->mutex);
    core_->push(std::move(block), freed);
  }
  detail::CountedSender<detail::BroadcastCore<T>> core_;
};

template <class T>
class Subscription {
 public:
  static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

  Subscription() = default;
  Subscription(Subscription&& other) noexcept { take(other); }
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { release(); }

  // The next item, or nullopt when nothing is there yet.
  std::optional<BroadcastItem<T>> try_receive() {
    if (!core_) return BroadcastItem<T>(Closed{});
    std::shared_ptr<const T> event;
    {
      std::lock_guard lock(core_->mutex);
      if (auto item = take_one_locked(event)) return item;
    }
    if (!event) return std::nullopt;
    return BroadcastItem<T>(std::in_place_index<0>, *event);  // copied outside the lock
  }

  // Waits for the next event, lag report or end.
  Task<BroadcastItem<T>> receive() {
    if (!core_) co_return BroadcastItem<T>(Closed{});
    for (;;) {
      if (auto item = try_receive()) co_return std::move(*item);
      co_await wait_for_more();
    }
  }

  // The waiting receive for plain threads (never call it on a runtime worker).
  BroadcastItem<T> receive_blocking() {
    if (!core_) return Closed{};
    std::shared_ptr<const T> event;
    {
      std::unique_lock lock(core_->mutex);
      for (;;) {
        if (auto item = take_one_locked(event)) return std::move(*item);
        if (event) break;
        ++core_->blocked_readers;
        core_->changed.wait(lock);
        --core_->blocked_readers;
      }
    }
    return BroadcastItem<T>(std::in_place_index<0>, *event);
  }

  // Everything there is now (at most `max` events), or nullopt when nothing is.
  std::optional<BroadcastBatch<T>> try_receive_batch(std::size_t max = unlimited) {
    if (!core_) return BroadcastBatch<T>{0, {}, true, {}};
    std::lock_guard lock(core_->mutex);
    return take_batch_locked(max);
  }

  // Waits until there is something, then takes everything there is (at most `max` events).
  Task<BroadcastBatch<T>> receive_batch(std::size_t max = unlimited) {
    if (!core_) co_return BroadcastBatch<T>{0, {}, true, {}};
    for (;;) {
      if (auto batch = try_receive_batch(max)) co_return std::move(*batch);
      co_await wait_for_more();
    }
  }

  // The waiting batch receive for plain threads (never call it on a runtime worker).
  BroadcastBatch<T> receive_batch_blocking(std::size_t max = unlimited) {
    if (!core_) return BroadcastBatch<T>{0, {}, true, {}};
    std::unique_lock lock(core_->mutex);
    for (;;) {
      if (auto batch = take_batch_locked(max)) return std::move(*batch);
      ++core_->blocked_readers;
      core_->changed.wait(lock);
      --core_->blocked_readers;
    }
  }

  bool ready() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    const bool something = lag_ > 0 || !backlog_.empty() || *cursor_ < core_->published || core_->senders == 0;
    if (!something) core_->signalled = false;  // the caller may sleep now: wake it for the next event
    return something;
  }
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return lag_ == 0 && backlog_.empty() && *cursor_ >= core_->published && core_->senders == 0;
  }
  void watch(const std::shared_ptr<Waker>& wake) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->watchers.add(wake);
  }

 private:
  friend class BroadcastSender<T>;
  explicit Subscription(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
    core_->cursors.push_back(core_->published);
    cursor_ = std::prev(core_->cursors.end());
  }

  void take(Subscription& other) {
    core_ = std::move(other.core_);
    cursor_ = other.cursor_;
    backlog_ = std::move(other.backlog_);
    lag_ = std::exchange(other.lag_, 0);
    own_wake_ = std::move(other.own_wake_);
  }
  void release() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->cursors.erase(cursor_);
    }
    core_.reset();
    backlog_.clear();
    own_wake_.reset();
  }

  Task<void> wait_for_more() {
    {
      std::lock_guard lock(core_->mutex);
      if (!own_wake_) {
        own_wake_ = std::make_shared<Waker>(co_await asio::this_coro::executor);
        core_->watchers.add(own_wake_);
        // Registered after the poll that found nothing: poll once more before sleeping.
        co_return;
      }
    }
    co_await own_wake_->wait();
  }

  // When the ring has overtaken this subscriber: skip to the oldest event held, noting how
  // many were lost and setting aside the kept events among them; true when it did. Not while
  // events set aside earlier are unread: a lag is reported after the events before it.
  bool catch_up_locked() {
    auto& core = *core_;
    std::uint64_t& next = *cursor_;
    const auto oldest = core.oldest_held();
    if (next >= oldest || !backlog_.empty()) return false;
    std::uint64_t skipped = oldest - next;
    for (const auto& [number, event] : core.kept) {
      if (number >= next && number < oldest) {
        backlog_.push_back(event);
        --skipped;
      }
    }
    lag_ += skipped;
    next = oldest;
    return true;
  }

  // A lag report or the end as an item, or the next event in `event`; neither when there
  // is nothing (and the stream is marked as needing a wake-up for the next event).
  std::optional<BroadcastItem<T>> take_one_locked(std::shared_ptr<const T>& event) {
    if (catch_up_locked()) {
      // The events held now are this reader's next ones; the publisher may overwrite them
      // before it comes back for them one by one.
      std::uint64_t& next = *cursor_;
      for (; next < core_->published; ++next) backlog_.push_back(core_->share(core_->ring[next % core_->depth]));
    }
    if (lag_ > 0) return BroadcastItem<T>(Lagged{std::exchange(lag_, 0)});
    if (!backlog_.empty()) {
      event = std::move(backlog_.front());
      backlog_.pop_front();
      return std::nullopt;
    }
    std::uint64_t& next = *cursor_;
    if (next < core_->published) {
      event = core_->share(core_->ring[next % core_->depth]);
      ++next;
      return std::nullopt;
    }
    if (core_->senders == 0) return BroadcastItem<T>(Closed{});
    core_->signalled = false;
    return std::nullopt;
  }

  std::optional<BroadcastBatch<T>> take_batch_locked(std::size_t max) {
    catch_up_locked();
    BroadcastBatch<T> batch;
    batch.lagged = std::exchange(lag_, 0);
    while (!backlog_.empty() && batch.events.size() < max) {
      batch.events.push_back(backlog_.front().get());
      batch.holds.push_back(std::move(backlog_.front()));
      backlog_.pop_front();
    }
    std::uint64_t& next = *cursor_;
    // The ring may have overtaken the reader while it read what was set aside: that lag is
    // the next read's.
    if (backlog_.empty() && next >= core_->oldest_held() && next < core_->published && batch.events.size() < max) {
      const std::uint64_t available = core_->published - next;
      const std::uint64_t room = max - batch.events.size();
      const std::uint64_t count = available < room ? available : room;
      batch.events.reserve(batch.events.size() + count);
      std::uint64_t held_block = std::numeric_limits<std::uint64_t>::max();
      for (std::uint64_t i = 0; i < count; ++i) {
        const auto& slot = core_->ring[(next + i) % core_->depth];
        if (slot.block != held_block) {
          held_block = slot.block;
          batch.holds.push_back(core_->block_of(slot));
        }
        batch.events.push_back(slot.event);
      }
      next += count;
    }
    batch.closed = backlog_.empty() && next >= core_->published && core_->senders == 0;
    if (batch.lagged == 0 && batch.events.empty() && !batch.closed) {
      core_->signalled = false;
      return std::nullopt;
    }
    return batch;
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::list<std::uint64_t>::iterator cursor_;     // in core_->cursors
  std::deque<std::shared_ptr<const T>> backlog_;  // events set aside while catching up, not read yet
  std::uint64_t lag_ = 0;                         // lost events not reported yet
  std::shared_ptr<Waker> own_wake_;
};

template <class T>
Subscription<T> BroadcastSender<T>::subscribe() const {
  if (!core_) return Subscription<T>();
  std::lock_guard lock(core_->mutex);
  return Subscription<T>(core_.shared());
}

template <class T>
BroadcastSender<T> make_broadcast(std::size_t depth, bool (*keep)(const T&)) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastCore<T>>(depth, std::move(keep)));
}

}  // namespace varn::async
