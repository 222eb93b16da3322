// Events to the front-end: a name ("varn:notice", "supervisor:event", ...) and a JSON
// payload. The window shell's emitter keeps one ordered queue to the page; headless runs
// and tests use a recording or line-writing emitter.
#pragma once

#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn/json/text.hpp"

namespace varn::desktop {

// One event of a batch, its payload compact JSON text already: what the writers made goes to
// the front-end as it is; any other text is checked first (json::Text::checked).
struct EventText {
  EventText(std::string_view name, json::Text payload, bool droppable = false)
      : name(name), payload(std::move(payload)), droppable(droppable) {}
  EventText(std::string_view name, std::string_view payload, bool droppable = false)
      : EventText(name, json::Text::checked(payload), droppable) {}

  std::string_view name;
  json::Text payload;
  bool droppable = false;  // may give way as an emit_droppable event does
};

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Emits to every window, in call order; false when the event could not be delivered.
  // Safe to call from any thread.
  virtual bool emit(std::string_view name, const json::Value& payload) = 0;
  // The same for an event that may be dropped when the front-end is behind (a console line
  // in a flood): the emitter then reports the count it dropped as the event `lag_name`
  // with that number as payload, in the dropped events' place. Events emitted with `emit`
  // are never dropped for such a one.
  virtual bool emit_droppable(std::string_view name, const json::Value& payload, std::string_view lag_name) {
    (void)lag_name;
    return emit(name, payload);
  }
  // The events in order, as emit and emit_droppable (with `lag_name`) would take them one by
  // one; false when one of them could not be delivered. An emitter that writes text takes
  // the payloads as they are; this default reads each back for emit, and one that cannot be
  // emitted (a payload the emitter cannot encode) leaves the others going.
  virtual bool emit_batch(std::span<const EventText> events, std::string_view lag_name) {
    bool delivered = true;
    for (const EventText& event : events) {
      try {
        const json::Value payload = json::parse(event.payload);
        delivered &= event.droppable ? emit_droppable(event.name, payload, lag_name) : emit(event.name, payload);
      } catch (const std::exception&) {
        delivered = false;
      }
    }
    return delivered;
  }
};

struct RecordedEvent {
  std::string name;
  json::Value payload;
};

// Keeps every event, in emission order (tests).
class RecordingEmitter final : public EventEmitter {
 public:
  bool emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
    return !refuse_;
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<json::Value> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<json::Value> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // Makes later emits report failure (the event is still recorded).
  void refuse(bool on) {
    std::lock_guard lock(mutex_);
    refuse_ = on;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  bool refuse_ = false;
};

}  // namespace varn::desktop
