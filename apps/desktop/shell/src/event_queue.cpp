#include "varn/shell/event_queue.hpp"

namespace varn::shell {

std::string encode_payload(const nlohmann::ordered_json& payload) {
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string valid_utf8(std::string_view text) {
  // A JSON string dumps with replacement; strip the quotes and undo the escaping by parsing.
  auto quoted = nlohmann::ordered_json(std::string(text)).dump(-1, ' ', false,
                                                        nlohmann::ordered_json::error_handler_t::replace);
  return nlohmann::ordered_json::parse(quoted).get<std::string>();
}

bool EventQueue::push(std::string_view name, const nlohmann::ordered_json& payload) {
  QueuedEvent event{valid_utf8(name), encode_payload(payload)};
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(event));
  if (drain_scheduled_) return false;
  drain_scheduled_ = true;
  return true;
}

std::vector<QueuedEvent> EventQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<QueuedEvent> out;
  out.swap(pending_);
  drain_scheduled_ = false;
  return out;
}

}  // namespace varn::shell
