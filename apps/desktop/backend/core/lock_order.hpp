// The locks of AppState and the one order in which two may be held: the open server's
// lock first, then the settings or the supervisor lock. Any other nesting (including
// taking a lock twice) is a bug; with the check switched on it aborts with both names.
#pragma once

#include <mutex>
#include <utility>

namespace varn::desktop {

enum class StateLock { open_server, settings, supervisor, recent_errors };

const char* state_lock_name(StateLock lock);

namespace lock_order {
// Records that this thread takes `lock`; aborts when that breaks the order.
void acquire(StateLock lock, bool check);
void release(StateLock lock, bool check);
// Whether taking `next` while holding `held` is allowed.
bool allowed(StateLock held, StateLock next);
}  // namespace lock_order

// Exclusive access to one guarded value of AppState, released on destruction.
template <class T>
class Locked {
 public:
  Locked(std::mutex& m, T& value, StateLock which, bool check) : value_(&value), which_(which), check_(check) {
    lock_order::acquire(which_, check_);
    lock_ = std::unique_lock(m);
  }
  Locked(Locked&& other) noexcept
      : lock_(std::move(other.lock_)), value_(other.value_), which_(other.which_), check_(other.check_) {
    other.value_ = nullptr;
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  Locked& operator=(Locked&&) = delete;
  ~Locked() { unlock(); }

  void unlock() {
    if (!value_) return;
    lock_.unlock();
    lock_order::release(which_, check_);
    value_ = nullptr;
  }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  std::unique_lock<std::mutex> lock_;
  T* value_;
  StateLock which_;
  bool check_;
};

}  // namespace varn::desktop
