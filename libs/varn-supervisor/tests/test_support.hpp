// Shared by the supervisor's test programs: a supervisor core that records its events.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "varn/supervisor/core.hpp"
#include "varn/supervisor/events.hpp"

namespace varn::supervisor::testing {

class RecordingCore : public SupervisorCore {
 public:
  explicit RecordingCore(std::size_t console_lines = 20000, std::size_t samples = 1800)
      : SupervisorCore(console_lines, samples) {}

  void deliver(SupervisorEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }

  std::vector<SupervisorEvent> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

  // The "type" tags of the events taken, in order.
  std::vector<std::string> take_types() {
    std::vector<std::string> out;
    for (const auto& e : take()) out.emplace_back(event_type(e));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<SupervisorEvent> events_;
};

}  // namespace varn::supervisor::testing
