// The one ordered queue of events to the page: fed from any thread, drained on the UI thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace varn::shell {

struct QueuedEvent {
  std::string name;
  std::string payload;  // JSON text, valid UTF-8
};

// JSON text of `payload`; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string encode_payload(const nlohmann::ordered_json& payload);
// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

class EventQueue {
 public:
  // Appends the event. True when the queue was idle: the caller must schedule a drain.
  bool push(std::string_view name, const nlohmann::ordered_json& payload);
  // Everything queued so far, in order; the queue is idle again afterwards.
  std::vector<QueuedEvent> take_all();

 private:
  std::mutex mutex_;
  std::vector<QueuedEvent> pending_;
  bool drain_scheduled_ = false;
};

}  // namespace varn::shell
