// Bounded multi-producer, single-consumer queues and one-shot replies.
//
//   auto [tx, rx] = make_queue<Request>(32);
//   co_await tx.send(req);        // waits while the queue is full; false when rx is gone
//   tx.try_send(line);            // never waits: false (and the value dropped) when full
//   tx.send_blocking(line);       // the waiting send for threads outside the runtime
//   tx.send_many_blocking(lines); // several in order, under one lock while there is room
//   auto r = co_await rx.receive();  // nullopt once every Sender is gone and all is taken
//   rx.try_receive_batch(items, 256); // up to 256 waiting items under one lock
//
// Senders are copyable; the queue closes when the last copy goes away. Items sent before
// that are still delivered, in order.
//
//   auto [reply, answer] = make_oneshot<ExitReport>();
//   reply.send(report);                 // once; dropping `reply` unsent closes `answer`
//   auto r = co_await answer.receive(); // nullopt when the sender went away unanswered
//
// Every receiver side has the readiness interface of waker.hpp: try_receive(), ready(),
// is_closed() and watch(waker).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "varn/async/counted_sender.hpp"
#include "varn/async/waker.hpp"

namespace varn::async {

namespace detail {

template <class T>
struct QueueCore {
  explicit QueueCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  // For the *_blocking calls, one per side so that a take never wakes the receiver and a
  // send never wakes a blocked sender.
  std::condition_variable room;
  std::condition_variable arrived;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::size_t blocked_senders = 0;    // threads inside send_blocking's wait
  std::size_t blocked_receivers = 0;  // threads inside receive_blocking's wait
  WatchList receive_watchers;         // the receiver's own waker and its select wakers
  WatchList send_waiters;             // senders waiting for room; cleared on every wake
  // The receiver was woken and has not found the queue empty since: it will look again
  // anyway, so further items need not wake it (one wake-up per batch, not per item).
  bool receiver_signalled = false;

  // Caller holds the lock.
  void wake_receiver() {
    if (receiver_signalled) return;
    receiver_signalled = true;
    receive_watchers.notify_all();
    if (blocked_receivers > 0) arrived.notify_all();
  }
  // The receiver found nothing and may sleep: the next item or the end must wake it.
  void found_empty() { receiver_signalled = false; }
  void last_sender_gone() {
    receiver_signalled = false;  // the end must reach the receiver
    wake_receiver();
  }
  void wake_senders() {
    send_waiters.notify_all();
    send_waiters.clear();
    if (blocked_senders > 0) room.notify_all();
  }
  // After one item was taken. Senders wait only on a full queue, so the take that ends
  // fullness is the one that must wake them; waking on every take only costs wake-ups.
  void item_taken() {
    if (items.size() + 1 == capacity) wake_senders();
  }
  bool closed_locked() const { return senders == 0 && items.empty(); }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;

  // Drops this sender now (the queue closes if it was the last one).
  void reset() { core_.reset(); }

  explicit operator bool() const { return static_cast<bool>(core_); }

  // Never waits. False (the value dropped) when the queue is full or the receiver is gone.
  bool try_send(T value) {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive || core_->items.size() >= core_->capacity) return false;
    core_->items.push_back(std::move(value));
    core_->wake_receiver();
    return true;
  }

  // Waits while the queue is full. False (the value dropped) when the receiver is gone.
  Task<bool> send(T value) {
    if (!core_) co_return false;
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waker> wake;
    for (;;) {
      {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) co_return false;
        if (core_->items.size() < core_->capacity) {
          core_->items.push_back(std::move(value));
          core_->wake_receiver();
          co_return true;
        }
        if (!wake) wake = std::make_shared<Waker>(executor);
        core_->send_waiters.add(wake);
      }
      co_await wake->wait();
    }
  }

  // The waiting send for plain threads (never call it on a runtime worker).
  bool send_blocking(T value) {
    if (!core_) return false;
    std::unique_lock lock(core_->mutex);
    return push_blocking_locked(lock, value);
  }

  // The same for several values, in order: each waits for room as send_blocking would, but
  // they go in under one lock and one wake-up while there is room; `values` is left empty.
  // False (the rest dropped) when the receiver is gone.
  bool send_many_blocking(std::vector<T>& values) {
    bool alive = static_cast<bool>(core_);
    if (alive) {
      std::unique_lock lock(core_->mutex);
      for (T& value : values) {
        alive = push_blocking_locked(lock, value);
        if (!alive) break;
      }
    }
    values.clear();
    return alive;
  }

  bool receiver_alive() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
  }

 private:
  // Waits for room, then queues `value`; false, leaving it, once the receiver is gone.
  bool push_blocking_locked(std::unique_lock<std::mutex>& lock, T& value) {
    while (core_->receiver_alive && core_->items.size() >= core_->capacity) {
      ++core_->blocked_senders;
      core_->room.wait(lock);
      --core_->blocked_senders;
    }
    if (!core_->receiver_alive) return false;
    core_->items.push_back(std::move(value));
    core_->wake_receiver();
    return true;
  }

  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  detail::CountedSender<detail::QueueCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
      own_wake_ = std::move(other.own_wake_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const { return core_ != nullptr; }

  // Takes the oldest item, or nullopt when there is none right now.
  std::optional<T> try_receive() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mutex);
    return take_locked();
  }

  // Moves up to `max` waiting items to the end of `out`, in order, under one lock; the
  // count moved (0 when there is nothing right now).
  std::size_t try_receive_batch(std::vector<T>& out, std::size_t max) {
    if (!core_ || max == 0) return 0;
    std::lock_guard lock(core_->mutex);
    auto& items = core_->items;
    if (items.empty()) {
      core_->found_empty();
      return 0;
    }
    const bool was_full = items.size() >= core_->capacity;
    const std::size_t count = items.size() < max ? items.size() : max;
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(std::move(items.front()));
      items.pop_front();
    }
    if (was_full) core_->wake_senders();
    return count;
  }

  // Waits for the next item; nullopt once every sender is gone and everything was taken.
  Task<std::optional<T>> receive() {
    if (!core_) co_return std::nullopt;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      {
        std::lock_guard lock(core_->mutex);
        if (auto v = take_locked()) co_return v;
        if (core_->senders == 0) co_return std::nullopt;
        if (!own_wake_) {
          own_wake_ = std::make_shared<Waker>(executor);
          core_->receive_watchers.add(own_wake_);
        }
      }
      co_await own_wake_->wait();
    }
  }

  // The waiting receive for plain threads (never call it on a runtime worker).
  std::optional<T> receive_blocking() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    while (core_->items.empty() && core_->senders != 0) {
      core_->found_empty();
      ++core_->blocked_receivers;
      core_->arrived.wait(lock);
      --core_->blocked_receivers;
    }
    return take_locked();
  }

  // Something to take: an item, or the end of the queue.
  bool ready() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    const bool something = !core_->items.empty() || core_->senders == 0;
    if (!something) core_->found_empty();
    return something;
  }
  // Every sender is gone and every item was taken.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->closed_locked();
  }
  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }
  // `wake` is notified on every item sent and when the queue closes.
  void watch(const std::shared_ptr<Waker>& wake) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receive_watchers.add(wake);
  }

  // Drops the receiver: waiting and later sends fail, queued items are discarded.
  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      core_->items.clear();
      core_->wake_senders();
    }
    core_.reset();
    own_wake_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

  std::optional<T> take_locked() {
    if (core_->items.empty()) {
      core_->found_empty();
      return std::nullopt;
    }
    std::optional<T> v(std::move(core_->items.front()));
    core_->items.pop_front();
    core_->item_taken();
    return v;
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
  std::shared_ptr<Waker> own_wake_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// ---- one-shot replies ----

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> s) : sender_(std::move(s)) {}

  // Answers once: false when already answered or the receiver is gone.
  bool send(T value) {
    bool ok = sender_.try_send(std::move(value));
    sender_.reset();
    return ok;
  }
  explicit operator bool() const { return static_cast<bool>(sender_); }
  bool receiver_alive() const { return sender_.receiver_alive(); }

 private:
  Sender<T> sender_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> r) : receiver_(std::move(r)) {}

  // The answer; nullopt when the sender went away without answering.
  Task<std::optional<T>> receive() { return receiver_.receive(); }
  std::optional<T> receive_blocking() { return receiver_.receive_blocking(); }
  std::optional<T> try_receive() { return receiver_.try_receive(); }
  bool ready() const { return receiver_.ready(); }
  bool is_closed() const { return receiver_.is_closed(); }
  void watch(const std::shared_ptr<Waker>& wake) { receiver_.watch(wake); }

 private:
  Receiver<T> receiver_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto [tx, rx] = make_queue<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace varn::async
