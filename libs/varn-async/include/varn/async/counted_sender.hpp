// The handle the sending side of a queue or a broadcast stream holds. Its copies are counted
// in the shared core (`senders`, under the core's `mutex`); the last one to go calls the
// core's `last_sender_gone()` under that lock, so the receivers learn that the stream ended.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace varn::async::detail {

template <class Core>
class CountedSender {
 public:
  CountedSender() = default;
  // Takes the count of one sender the core starts with.
  explicit CountedSender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  CountedSender(const CountedSender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  CountedSender(CountedSender&& other) noexcept : core_(std::move(other.core_)) {}
  CountedSender& operator=(CountedSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~CountedSender() { reset(); }

  // Drops this sender now.
  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) core_->last_sender_gone();
    }
    core_.reset();
  }

  explicit operator bool() const { return core_ != nullptr; }
  Core* operator->() const { return core_.get(); }
  const std::shared_ptr<Core>& shared() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace varn::async::detail
