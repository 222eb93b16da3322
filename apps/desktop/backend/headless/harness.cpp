/*
 * Drives the commands from lines of JSON: each request line is parsed, counted and dispatched, and
 * its reply writes one line carrying the request's id. Events go out through the same writer. One
 * mutex with its condition variable guards the in-flight count and the exit code, and a separate
 * one keeps output lines whole. The harness must be owned by a shared_ptr, since every call is
 * given one to it.
 */
#include "harness.hpp"

#include "varn/json/read.hpp"

namespace varn::desktop::headless {

Harness::Harness(std::unique_ptr<AppState> state, CommandTable table, async::Runtime& runtime, LineWriter write)
    : state_(std::move(state)), table_(std::move(table)), runtime_(runtime), write_(std::move(write)) {}

void Harness::write(const json::Value& line) {
  std::string text;
  try {
    text = json::dump_compact(line);
  } catch (const json::Error& e) {
    // A value with text that is not UTF-8 cannot go out as it is; say so instead.
    json::Value fallback = json::Value::object();
    fallback["error"] = std::string("unwritable output: ") + e.what();
    text = json::dump_compact(fallback);
  }
  std::lock_guard lock(out_mutex_);
  write_(text);
}

bool Harness::emit(std::string_view name, const json::Value& payload) {
  json::Value line = json::Value::object();
  line["event"] = std::string(name);
  line["payload"] = payload;
  write(line);
  return true;
}

void Harness::request_exit(int code) {
  std::lock_guard lock(mutex_);
  // The first code stays: asking for 0 and then 3 leaves 0.
  if (!exit_code_) exit_code_ = code;
  changed_.notify_all();
}

std::optional<int> Harness::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void Harness::settled() {
  std::lock_guard lock(mutex_);
  --in_flight_;
  changed_.notify_all();
}

void Harness::wait_idle() {
  std::unique_lock lock(mutex_);
  // An exit request ends this wait too, even with calls still in flight.
  changed_.wait(lock, [&] { return in_flight_ == 0 || exit_code_.has_value(); });
}

void Harness::wait_for_exit() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return exit_code_.has_value(); });
}

void Harness::wait_settled_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Gives up after the limit without telling the caller whether calls are left; an exit request
  // does not shorten it.
  changed_.wait_for(lock, limit, [&] { return in_flight_ == 0; });
}

void Harness::handle_line(std::string_view text) {
  if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;
  // Stays null until the request's own id is read, which happens before `cmd` so that a complaint
  // about `cmd` can carry it.
  json::Value id = nullptr;
  std::string name;
  json::Value args = json::Value::object();
  try {
    json::Value request = json::parse(text);
    if (!request.is_object()) throw json::ReadError("a request is an object");
    if (auto it = request.find("id"); it != request.end()) id = *it;
    auto cmd = request.find("cmd");
    if (cmd == request.end()) throw json::ReadError("missing field `cmd`");
    name = json::read_string(*cmd);
    if (auto a = request.find("args"); a != request.end()) args = *a;
  } catch (const json::Error& e) {
    json::Value line = json::Value::object();
    line["id"] = id;
    line["ok"] = false;
    line["error"] = std::string("invalid request: ") + e.what();
    write(line);
    return;
  }

  {
    std::lock_guard lock(mutex_);
    // Counted before the dispatch, because the task may settle on another thread before
    // dispatch_command returns.
    ++in_flight_;
  }
  // Weak, so that a reply kept somewhere does not keep the harness alive; an answer that comes
  // after it is gone is dropped.
  std::weak_ptr<Harness> self = weak_from_this();
  Reply reply([self, id](bool ok, json::Value value) {
    auto harness = self.lock();
    if (!harness) return;
    json::Value line = json::Value::object();
    line["id"] = id;
    line["ok"] = ok;
    line[ok ? "value" : "error"] = std::move(value);
    harness->write(line);
    // Counted down only after the line is written, so an in-flight count of zero means the answers
    // are out.
    harness->settled();
  });
  Call call{name, std::move(args), shared_from_this(), reply};
  // The call has been moved away, but this copy of the reply shares its state, so an unknown
  // command is answered and counted down like any other.
  if (!dispatch_command(table_, std::move(call), runtime_)) reply.reject_text(command_not_found_text(name));
}

}  // namespace varn::desktop::headless
