/*
 * Queues named events with their JSON text under one mutex and hands them out in order, in
 * batches. A push returns true when it finds no drain scheduled, and its caller then has to start
 * one by calling take_batch. After each batch batch_taken tells whether to go on or ends the
 * drain. Droppable events are bounded in number and bytes: the oldest give way to lag counts that
 * keep their place among the other events.
 */
#include "varn/shell/event_queue.hpp"

#include <algorithm>

#include "varn/platform/utf8.hpp"

namespace varn::shell {

// The writer varn-headless writes its lines with, so both hosts send the same bytes.
std::string encode_payload(const nlohmann::ordered_json& payload) { return json::dump_compact_lossy(payload); }

std::string PayloadText::payload() const {
  return written_ ? std::string(payload_) : json::Text::checked(payload_).release();
}

bool EventQueue::push(std::string_view name, const nlohmann::ordered_json& payload) {
  // Encoded before the lock is taken, so a large payload holds up no other thread.
  Entry entry{platform::lossy_utf8(name), encode_payload(payload)};
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(entry));
  return schedule_locked();
}

bool EventQueue::push_droppable(std::string_view name, const nlohmann::ordered_json& payload,
                                std::string_view lag_name) {
  Entry entry{platform::lossy_utf8(name), encode_payload(payload)};
  std::lock_guard lock(mutex_);
  append_droppable_locked(std::move(entry), lag_name_locked(lag_name));
  return schedule_locked();
}

bool EventQueue::push_texts(std::span<const PayloadText> events, std::string_view lag_name) {
  if (events.empty()) return false;
  std::vector<Entry> entries;
  entries.reserve(events.size());
  for (const PayloadText& event : events) entries.push_back(Entry{platform::lossy_utf8(event.name), event.payload()});
  // One lock for the whole group: no other push lands between its events and no batch takes only
  // the first few of them.
  std::lock_guard lock(mutex_);
  const std::size_t lag = lag_name_locked(lag_name);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (events[i].droppable) {
      append_droppable_locked(std::move(entries[i]), lag);
    } else {
      pending_.push_back(std::move(entries[i]));
    }
  }
  return schedule_locked();
}

// Caller holds the lock. The index of `lag_name` among the lag event names, added if new.
std::size_t EventQueue::lag_name_locked(std::string_view lag_name) {
  auto known = std::find_if(lag_names_.begin(), lag_names_.end(),
                            [&](const auto& names) { return names.first == lag_name; });
  if (known != lag_names_.end()) return static_cast<std::size_t>(known - lag_names_.begin());
  // Entries refer to a lag name by index, which stays valid when this list grows and moves its
  // strings.
  lag_names_.emplace_back(std::string(lag_name), platform::lossy_utf8(lag_name));
  return lag_names_.size() - 1;
}

// Caller holds the lock.
void EventQueue::append_droppable_locked(Entry entry, std::size_t lag_name) {
  entry.lag_name = lag_name;
  droppable_events_ += 1;
  droppable_bytes_ += entry.payload.size();
  pending_.push_back(std::move(entry));
  // The byte limit spares the last droppable event, however large. With a limit of 100 bytes a
  // lone event of 150 stays; a further one of 10 makes 160 in two events, so the older goes and 10
  // bytes remain.
  while (droppable_events_ > limits_.droppable_events ||
         (droppable_bytes_ > limits_.droppable_bytes && droppable_events_ > 1)) {
    drop_oldest_droppable();
  }
}

// Caller holds the lock.
bool EventQueue::schedule_locked() {
  if (drain_scheduled_) return false;
  drain_scheduled_ = true;
  return true;
}

// Caller holds the lock. The oldest droppable event becomes a lag count, or joins the
// count right before it.
void EventQueue::drop_oldest_droppable() {
  std::size_t at = 0;
  while (at < pending_.size() && !pending_[at].droppable()) ++at;
  if (at == pending_.size()) return;
  Entry& victim = pending_[at];
  droppable_events_ -= 1;
  droppable_bytes_ -= victim.payload.size();
  ++dropped_;
  const std::string& lag = lag_names_[victim.lag_name].second;
  // Two neighbours dropped one after the other under the same lag name become one count of 2. An
  // event that stays between them keeps their counts apart, so the order still shows where the
  // gaps were.
  if (at > 0 && pending_[at - 1].lag > 0 && pending_[at - 1].name == lag) {
    pending_[at - 1].lag += 1;
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return;
  }
  victim = Entry{lag, {}, kNotDroppable, 1};
}

std::vector<QueuedEvent> EventQueue::take_batch() {
  std::lock_guard lock(mutex_);
  std::vector<QueuedEvent> out;
  if (pending_.empty()) {
    drain_scheduled_ = false;
    return out;
  }
  // Events dropped since the last batch mean the reader is behind, which selects the other pair of
  // batch limits.
  const bool behind = dropped_ != dropped_at_last_batch_;
  dropped_at_last_batch_ = dropped_;
  const std::size_t max_events = behind ? limits_.behind_batch_events : limits_.batch_events;
  const std::size_t max_bytes = behind ? limits_.behind_batch_bytes : limits_.batch_bytes;
  std::size_t bytes = 0;
  while (!pending_.empty() && out.size() < max_events) {
    Entry& entry = pending_.front();
    // The first event goes out whatever its size, or one above the limit would block the queue for
    // good.
    if (!out.empty() && bytes + entry.payload.size() > max_bytes) break;
    // Written only now, as the count can grow for as long as it is queued.
    if (entry.lag > 0) entry.payload = std::to_string(entry.lag);
    // Has to come before the payload is moved out, as its size is subtracted here.
    if (entry.droppable()) {
      droppable_events_ -= 1;
      droppable_bytes_ -= entry.payload.size();
    }
    bytes += entry.payload.size();
    out.push_back(QueuedEvent{std::move(entry.name), std::move(entry.payload)});
    pending_.pop_front();
  }
  return out;
}

bool EventQueue::batch_taken() {
  std::lock_guard lock(mutex_);
  // Checking and clearing under one lock strands no event: a push is either seen here or finds the
  // flag cleared and returns true.
  if (!pending_.empty()) return true;
  drain_scheduled_ = false;
  return false;
}

std::uint64_t EventQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace varn::shell
