// A harness session driven from a test: lines in, lines out, with a temporary data folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "harness.hpp"
#include "varn/json/json.hpp"

#include "varn/test_support/temp_folder.hpp"

namespace varn::desktop::testing_support {

using TempDir = varn::test_support::TempFolder;

// Nothing a test changes reaches a settings file, because the save hook drops what it is given and
// returns an empty status.
inline AppState::Options quiet_options() {
  AppState::Options o;
  o.check_lock_order = true;
  o.save = [](const settings::Settings&) -> platform::IoStatus { return std::nullopt; };
  return o;
}

// The harness's output callback appends each line to lines_ under mutex_ and wakes the waiters;
// readers take the same mutex and parse the stored text afresh. Lines are never removed, so an
// answer or event can be read again later. next_id_ has no lock, so only one thread at a time may
// use call().
class Session {
 public:
  explicit Session(CommandTable table, AppState::Options options = quiet_options(),
                   std::optional<std::filesystem::path> log_dir = std::nullopt, settings::Settings initial = {},
                   unsigned blocking_threads = 2)
      : harness_(std::make_shared<headless::Harness>(
            std::make_unique<AppState>(std::move(log_dir), std::move(initial), std::move(options)), std::move(table),
            runtime_,
            [this](const std::string& line) {
              std::lock_guard lock(mutex_);
              lines_.push_back(line);
              changed_.notify_all();
            })),
        runtime_(2, blocking_threads) {}

  void send(const std::string& line) { harness_->handle_line(line); }
  // Returns a copy of everything received, which can be more than n lines. After 20 seconds it
  // returns what there is without failing the test, so check the size before indexing.
  std::vector<std::string> wait_for_lines(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
    return lines_;
  }
  headless::Harness& harness() { return *harness_; }

  // Sends {"id","cmd","args"} and waits for its answer line; a null value on time-out.
  json::Value call(const std::string& cmd, json::Value args = json::Value::object()) {
    // The first call sends id 1. A test that also uses send() must choose ids call() will not
    // reach, since the first stored line with a matching id is taken as the answer.
    const int id = ++next_id_;
    json::Value request = json::Value::object();
    request["id"] = id;
    request["cmd"] = cmd;
    request["args"] = std::move(args);
    // Sent before mutex_ is taken: the output callback locks it too, so holding it here would
    // deadlock if the answer came on this thread. An answer that arrives before the wait is still
    // found, because the predicate searches lines_ before sleeping.
    send(json::dump_compact(request));
    json::Value found;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& l : lines_) {
        auto v = json::parse(l);
        if (v.contains("id") && v["id"] == id) {
          found = std::move(v);
          return true;
        }
      }
      return false;
    });
    if (found.is_null()) ADD_FAILURE() << "no answer to " << cmd;
    return found;
  }
  // Every event line so far, in order.
  std::vector<json::Value> events() {
    // Takes what has arrived without waiting, so wait for the line that follows an expected event
    // first.
    std::lock_guard lock(mutex_);
    std::vector<json::Value> out;
    for (const auto& l : lines_) {
      auto v = json::parse(l);
      if (v.contains("event")) out.push_back(std::move(v));
    }
    return out;
  }

 private:
  // Declared so that the runtime stops (joining its threads) before anything else goes.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  int next_id_ = 0;
  std::shared_ptr<headless::Harness> harness_;
  async::Runtime runtime_;
};

// A session on the application's whole command table, with the open server the test sets.
class CommandSession : public Session {
 public:
  explicit CommandSession(AppState::Options options = quiet_options(), unsigned blocking_threads = 2)
      : Session(build_command_table(), std::move(options), std::nullopt, {}, blocking_threads) {}

  void open(const std::filesystem::path& folder) {
    *state().lock_open_server() = OpenServer{"srv", folder, std::nullopt, std::nullopt};
  }
  AppState& state() { return harness().state(); }
};

// Lines without an integer id, such as events, are left out, and a repeated id keeps its last
// line. Answers arriving as 2 then 1 are listed as 1, 2.
inline std::map<int, json::Value> answers_by_id(const std::vector<std::string>& lines) {
  std::map<int, json::Value> out;
  for (const auto& l : lines) {
    auto v = json::parse(l);
    if (v.contains("id") && v["id"].is_number_integer()) out[v["id"].get<int>()] = v;
  }
  return out;
}

}  // namespace varn::desktop::testing_support
