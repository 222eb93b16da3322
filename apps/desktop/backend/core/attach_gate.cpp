/*
 * Hands the gate to one task at a time: a flag under a mutex says whether it is held, and a
 * release wakes the waiting tasks, which then compete for the flag again.
 */
#include "core/attach_gate.hpp"

namespace varn::desktop {

void AttachGate::Hold::release() noexcept {
  if (!gate_) return;
  gate_->release();
  gate_ = nullptr;
}

async::Task<AttachGate::Hold> AttachGate::acquire() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<async::Waker> wake;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!held_) {
        held_ = true;
        co_return Hold(this);
      }
      if (!wake) wake = std::make_shared<async::Waker>(executor);
      // Added under the same lock that saw the gate held, so no release can slip in before the
      // waker is listed. release() empties the list, so each round adds it anew.
      waiters_.add(wake);
    }
    // A release between the add and this wait is kept by the waker.
    co_await wake->wait();
  }
}

AttachGate::Hold AttachGate::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return Hold();
  held_ = true;
  return Hold(this);
}

void AttachGate::release() noexcept {
  std::lock_guard lock(mutex_);
  held_ = false;
  waiters_.notify_all();
  waiters_.clear();
}

}  // namespace varn::desktop
