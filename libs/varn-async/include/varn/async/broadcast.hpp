// A broadcast stream of fixed depth: publishing never waits, and every subscriber reads
// every event in publishing order unless it falls more than `depth` events behind, in
// which case its next read reports how many it lost (`Lagged`) and it carries on with the
// oldest event still held. Once every sender is gone a subscriber reads what is left and
// then `Closed`.
//
//   BroadcastSender<Event> events = make_broadcast<Event>(4096);
//   Subscription<Event> sub = events.subscribe();   // sees events sent from now on
//   events.send(e);
//   for (;;) {
//     auto item = co_await sub.receive();
//     if (auto* e = std::get_if<Event>(&item)) { ... }
//     else if (auto* lag = std::get_if<Lagged>(&item)) { ... lag->count ... }
//     else break;  // Closed
//   }
//
// A subscription holds only the stream, never its owner: an object that keeps the sender
// (a supervisor) is not kept alive by its subscribers, and its stream closes when it goes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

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

namespace detail {

template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t d) : depth(d == 0 ? 1 : d), ring(depth) {}

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t depth;
  std::vector<std::optional<T>> ring;  // event number n sits at n % depth
  std::uint64_t published = 0;         // events sent so far
  std::size_t senders = 1;
  WatchList watchers;  // every subscriber's waker and the select wakers watching them
  std::size_t blocked_readers = 0;  // threads inside receive_blocking's wait
  // A wake-up was sent to the blocked readers and none of them has waited again since:
  // they will all look at the ring anyway, so further events need not wake them again.
  bool readers_signalled = false;

  std::uint64_t oldest_held() const { return published > depth ? published - depth : 0; }
  // Caller holds the lock.
  void wake_all() {
    watchers.notify_all();
    if (blocked_readers > 0 && !readers_signalled) {
      readers_signalled = true;
      changed.notify_all();
    }
  }
};

}  // namespace detail

template <class T>
class Subscription;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() { reset(); }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) core_->wake_all();
    }
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

  // Publishes one event; never waits. The oldest event is overwritten once `depth` are held.
  void send(T value) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->ring[core_->published % core_->depth] = std::move(value);
    ++core_->published;
    core_->wake_all();
  }

  // A new subscription that reads the events sent after this call.
  Subscription<T> subscribe() const;

 private:
  template <class U>
  friend BroadcastSender<U> make_broadcast(std::size_t depth);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept = default;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next item, or nullopt when nothing is there yet.
  std::optional<BroadcastItem<T>> try_receive() {
    if (!core_) return BroadcastItem<T>(Closed{});
    std::lock_guard lock(core_->mutex);
    return take_locked();
  }

  // Waits for the next event, lag report or end.
  Task<BroadcastItem<T>> receive() {
    if (!core_) co_return BroadcastItem<T>(Closed{});
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      {
        std::lock_guard lock(core_->mutex);
        if (auto item = take_locked()) co_return std::move(*item);
        if (!own_wake_) {
          own_wake_ = std::make_shared<Waker>(executor);
          core_->watchers.add(own_wake_);
        }
      }
      co_await own_wake_->wait();
    }
  }

  // The waiting receive for plain threads (never call it on a runtime worker).
  BroadcastItem<T> receive_blocking() {
    if (!core_) return Closed{};
    std::unique_lock lock(core_->mutex);
    for (;;) {
      if (auto item = take_locked()) return std::move(*item);
      ++core_->blocked_readers;
      core_->readers_signalled = false;  // this reader needs the next event's wake-up
      core_->changed.wait(lock);
      --core_->blocked_readers;
    }
  }

  bool ready() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return next_ < core_->published || core_->senders == 0;
  }
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return next_ >= core_->published && core_->senders == 0;
  }
  void watch(const std::shared_ptr<Waker>& wake) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->watchers.add(wake);
  }

 private:
  friend class BroadcastSender<T>;
  Subscription(std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t next)
      : core_(std::move(core)), next_(next) {}

  std::optional<BroadcastItem<T>> take_locked() {
    auto oldest = core_->oldest_held();
    if (next_ < oldest) {
      auto lost = oldest - next_;
      next_ = oldest;
      return BroadcastItem<T>(Lagged{lost});
    }
    if (next_ < core_->published) {
      const auto& slot = core_->ring[next_ % core_->depth];
      ++next_;
      return BroadcastItem<T>(std::in_place_index<0>, *slot);
    }
    if (core_->senders == 0) return BroadcastItem<T>(Closed{});
    return std::nullopt;
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t next_ = 0;
  std::shared_ptr<Waker> own_wake_;
};

template <class T>
Subscription<T> BroadcastSender<T>::subscribe() const {
  if (!core_) return Subscription<T>();
  std::lock_guard lock(core_->mutex);
  return Subscription<T>(core_, core_->published);
}

template <class T>
BroadcastSender<T> make_broadcast(std::size_t depth) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastCore<T>>(depth));
}

}  // namespace varn::async
