/*
 * Routes log events to one process-wide sink and can record them for tests. emit loads the sink,
 * asks whether it wants the level and target, and only then copies the arguments into an Event and
 * hands it over. A Capture swaps its own recorder into the same slot and puts the earlier sink
 * back when destroyed, so nested captures must end in reverse order.
 */
#include "varn/log/log.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>

namespace varn::log {
namespace {

// The one process-wide hook of the logging facility; set at start-up and by test captures.
std::atomic<std::shared_ptr<Sink>>& sink_slot() {
  static std::atomic<std::shared_ptr<Sink>> slot;
  return slot;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
  }
  return "INFO";
}

Field::Field(std::string_view n, const std::filesystem::path& p) : name(n), value(p.string()) {}

Field::Field(std::string_view n, double v) : name(n) {
  if (!std::isfinite(v)) {
    value = std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
    return;
  }
  char buf[64];
  // Without a format, to_chars gives the shortest text that reads back as v, such as 0.1. It
  // writes no terminator, so the end comes from res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  value.assign(buf, res.ptr);
}

const std::string* Event::field(std::string_view wanted) const {
  for (const auto& f : fields)
    if (f.name == wanted) return &f.value;
  return nullptr;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) { return sink_slot().exchange(std::move(sink)); }

std::shared_ptr<Sink> current_sink() { return sink_slot().load(); }

bool enabled(Level level, std::string_view target) {
  auto sink = sink_slot().load();
  return sink && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // The local shared_ptr keeps the sink alive through both calls even if another thread replaces
  // it meanwhile.
  auto sink = sink_slot().load();
  if (!sink || !sink->enabled(level, target)) return;
  sink->write(Event{level, std::string(target), std::string(message), std::vector<Field>(fields)});
}

class Capture::Recorder final : public Sink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<Event> snapshot() const {
    // Copies under the lock, so a caller can walk the result while other threads keep writing.
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

Capture::Capture() : recorder_(std::make_shared<Recorder>()) { previous_ = set_sink(recorder_); }

Capture::~Capture() { set_sink(previous_); }

std::vector<Event> Capture::events() const { return recorder_->snapshot(); }

std::vector<Event> Capture::find(std::string_view message) const {
  std::vector<Event> out;
  for (auto& e : recorder_->snapshot())
    if (e.message == message) out.push_back(e);
  return out;
}

void Capture::clear() { recorder_->clear(); }

}  // namespace varn::log
