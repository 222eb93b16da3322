// The one ordered queue of events to the page: fed from any thread, drained on the UI thread
// one batch at a time, the next batch only once the page has taken the one before. Events
// pushed as droppable (console lines in a flood) give way when the page is behind: the
// oldest of them are dropped and, in their place, the page gets one event counting them.
// Every other event is kept whatever comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "varn/json/text.hpp"

namespace varn::shell {

struct QueuedEvent {
  std::string name;
  std::string payload;  // JSON text, valid UTF-8 on one line
};

// JSON text of `payload`; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string encode_payload(const nlohmann::ordered_json& payload);

// An event whose payload is JSON text already. Text the writers made (a json::Text) is taken
// as it is, unchecked; any other text is checked as json::Text::checked checks it. It holds
// views, so its name and text must last until the push.
class PayloadText {
 public:
  PayloadText(std::string_view name, const json::Text& payload, bool droppable = false)
      : name(name), droppable(droppable), payload_(payload), written_(true) {}
  PayloadText(std::string_view name, json::Text&& payload, bool droppable = false) = delete;
  PayloadText(std::string_view name, std::string_view payload, bool droppable = false)
      : name(name), droppable(droppable), payload_(payload) {}

  std::string_view name;
  bool droppable = false;  // may give way as a push_droppable event does

  // The payload as the queue keeps it.
  std::string payload() const;

 private:
  std::string_view payload_;
  bool written_ = false;
};

// The droppable events are console lines: the queue holds as many as the event broadcast
// behind the window does (4,096), each as long as a line may be (8 KiB of text and its record),
// so a page that is behind loses no more of a burst than the back end would.
struct EventQueueLimits {
  std::size_t droppable_events = 4096;                // droppable events held at most
  std::size_t droppable_bytes = 4096 * (8192 + 256);  // and their payload text at most
  // One batch to the page at most (a single bigger event still goes, alone): what is held, so
  // a burst the queue could hold reaches the page whole and at once...
  std::size_t batch_events = 8192;
  std::size_t batch_bytes = 2u << 20;
  // ...but while the page is behind (droppable events gave way since its last batch) a small
  // one: a flood reaches the page at the pace it keeps, and the flood's end soon after it ends.
  std::size_t behind_batch_events = 256;
  std::size_t behind_batch_bytes = 1u << 18;
};

class EventQueue {
 public:
  explicit EventQueue(EventQueueLimits limits = {}) : limits_(limits) {}

  // Appends an event that is never dropped. True when the queue was idle: the caller must
  // schedule a drain.
  bool push(std::string_view name, const nlohmann::ordered_json& payload);
  // Appends an event that may be dropped: when the droppable events held reach their limit,
  // the oldest of them go, and the page gets `lag_name` with the count dropped (a number)
  // where they were. True as for push.
  bool push_droppable(std::string_view name, const nlohmann::ordered_json& payload, std::string_view lag_name);
  // Appends events written as text, in order and under one lock, as push and push_droppable
  // (with `lag_name`) would one by one. True as for push.
  bool push_texts(std::span<const PayloadText> events, std::string_view lag_name);

  // The oldest events, in order, up to one batch (a small one when droppable events gave way
  // since the last); empty when nothing waits (the queue is idle again then). After a
  // non-empty batch the queue waits for batch_taken.
  std::vector<QueuedEvent> take_batch();
  // The page has taken the last batch. True when more waits: the caller drains again.
  bool batch_taken();

  // Events dropped so far (for tests and benchmarks).
  std::uint64_t dropped() const;

 private:
  static constexpr std::size_t kNotDroppable = static_cast<std::size_t>(-1);
  struct Entry {
    std::string name;
    std::string payload;
    std::size_t lag_name = kNotDroppable;  // droppable: index of its lag event's name
    std::uint64_t lag = 0;                 // > 0: a count of dropped events, sent as `name` with the count
    bool droppable() const { return lag_name != kNotDroppable; }
  };
  bool schedule_locked();
  std::size_t lag_name_locked(std::string_view lag_name);
  void append_droppable_locked(Entry entry, std::size_t lag_name);
  void drop_oldest_droppable();

  EventQueueLimits limits_;
  mutable std::mutex mutex_;
  std::deque<Entry> pending_;
  std::vector<std::pair<std::string, std::string>> lag_names_;  // the few lag event names, as given and as sent
  std::size_t droppable_events_ = 0;
  std::size_t droppable_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_at_last_batch_ = 0;  // dropped_ when the last batch was taken
  bool drain_scheduled_ = false;             // a drain is scheduled or a batch is with the page
};

}  // namespace varn::shell
