// The attach gate: opening a server (identify, choose Java, replace the supervisor) and
// starting one are each a single step for the rest of the program. Whoever holds the
// gate may check "is a server running?" and act on the answer without a start or another
// open slipping in between. It is held across awaits, so it is a task-level lock, not a
// mutex: waiting tasks sleep on a waker instead of blocking a worker thread.
//
//   auto hold = co_await state.attach_gate().acquire();  // released when `hold` goes
#pragma once

#include <memory>
#include <mutex>

#include "varn/async/runtime.hpp"
#include "varn/async/waker.hpp"

namespace varn::desktop {

class AttachGate {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = other.gate_;
        other.gate_ = nullptr;
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    explicit operator bool() const noexcept { return gate_ != nullptr; }
    void release() noexcept;

   private:
    friend class AttachGate;
    explicit Hold(AttachGate* gate) : gate_(gate) {}
    AttachGate* gate_ = nullptr;
  };

  AttachGate() = default;
  AttachGate(const AttachGate&) = delete;
  AttachGate& operator=(const AttachGate&) = delete;

  // Waits until the gate is free and takes it.
  async::Task<Hold> acquire();
  // Takes the gate when it is free right now.
  Hold try_acquire();

 private:
  void release() noexcept;

  std::mutex mutex_;
  bool held_ = false;
  async::detail::WatchList waiters_;
};

}  // namespace varn::desktop
