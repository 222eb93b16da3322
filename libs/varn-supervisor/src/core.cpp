#include "varn/supervisor/core.hpp"

namespace varn::supervisor {

namespace {
constexpr std::size_t CONSOLE_RESERVE = 4096;
}

SupervisorCore::SupervisorCore(std::size_t console_history_lines,
                               std::size_t metrics_history_samples)
    : console_history(console_history_lines, CONSOLE_RESERVE),
      metrics_history(metrics_history_samples) {}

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
