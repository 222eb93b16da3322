/*
 * Holds the state, histories and player set of a supervisor behind separate locks, and passes its
 * events on to deliver. While a HeldEvents object exists, events published by its thread are
 * collected and go out together when it is destroyed; events of other threads are delivered at
 * once. State changes are published after the state lock is released.
 */
#include "varn/supervisor/core.hpp"

namespace varn::supervisor {

namespace {
constexpr std::size_t CONSOLE_RESERVE = 4096;
}

SupervisorCore::SupervisorCore(std::size_t console_history_lines, std::size_t metrics_history_samples)
    : console_history(console_history_lines, CONSOLE_RESERVE), metrics_history(metrics_history_samples) {}

void SupervisorCore::publish(SupervisorEvent event) {
  // Relaxed order is enough: a thread can find its own id here only if it stored it itself, and
  // held_ is touched by that thread alone.
  if (holder_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    held_.push_back(std::move(event));
    // Limits how many events pile up during a long hold; the hold itself goes on afterwards.
    if (held_.size() >= HeldEvents::HELD_EVENTS_MAX) deliver_many(held_);
    return;
  }
  deliver(std::move(event));
}

void SupervisorCore::deliver_many(std::vector<SupervisorEvent>& events) {
  for (auto& event : events) deliver(std::move(event));
  // The events were moved from, and held_ is reused, so it must be empty before the next event is
  // added.
  events.clear();
}

HeldEvents::HeldEvents(SupervisorCore& core) : core_(core) {
  const auto self = std::this_thread::get_id();
  // A nested hold on the same thread does nothing, leaving the delivery to the outermost one.
  if (core_.holder_.load(std::memory_order_relaxed) == self) return;
  core_.holder_.store(self, std::memory_order_relaxed);
  holding_ = true;
}

HeldEvents::~HeldEvents() {
  if (!holding_) return;
  // Cleared before delivery, so that an event this thread publishes meanwhile is not added to the
  // vector being delivered.
  core_.holder_.store(std::thread::id(), std::memory_order_relaxed);
  if (!core_.held_.empty()) core_.deliver_many(core_.held_);
}

ServerState SupervisorCore::current_state() const {
  std::shared_lock lock(state_lock_);
  return state_;
}

void SupervisorCore::set_state(ServerState next) {
  ServerState previous;
  {
    std::unique_lock lock(state_lock_);
    previous = state_;
    state_ = next;
  }
  if (previous != next) publish(events::StateChanged{previous, next});
}

// Check and change happen under one lock, so no other change can come between them. True means the
// state matched, even if next equals expected and no event was sent.
bool SupervisorCore::set_state_if(ServerState expected, ServerState next) {
  {
    std::unique_lock lock(state_lock_);
    if (state_ != expected) return false;
    state_ = next;
  }
  if (expected != next) publish(events::StateChanged{expected, next});
  return true;
}

std::vector<LogLine> SupervisorCore::recent_output(std::size_t n) const {
  std::lock_guard lock(console_lock);
  return console_history.tail(n);
}

std::vector<ProcessMetrics> SupervisorCore::recent_metrics(std::size_t n) const {
  std::lock_guard lock(metrics_lock);
  return metrics_history.tail(n);
}

std::vector<std::string> SupervisorCore::players_snapshot() const {
  std::lock_guard lock(player_lock);
  return {players.begin(), players.end()};
}

}  // namespace varn::supervisor
