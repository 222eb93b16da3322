// varn-headless as a real child process with its own temporary data folder: requests go
// in on standard input, answers and events are collected from standard output.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "varn/json/json.hpp"
#include "varn/platform/process.hpp"

#include "varn/test_support/fake_server.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace varn::desktop::testing_support {

namespace fs = std::filesystem;
using json::Value;

// A fresh folder named after its tag.
using ScratchDir = varn::test_support::TempFolder;

inline void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A server folder holding the fake server's jar, a free port and the given eula line.
inline fs::path make_fake_server(const fs::path& parent, const std::string& name, const char* eula_line) {
  return test_support::make_fake_server_folder(
      parent / name, {.eula = eula_line ? std::optional<std::string>(eula_line) : std::nullopt,
                      .properties = "server-port=0\nmotd=A fake server\nmax-players=5\n"});
}

// The arguments {"path": p} of the commands that take a folder.
inline Value path_args(const fs::path& p) {
  Value a = Value::object();
  a["path"] = p.string();
  return a;
}

class Headless {
 public:
  // `run_as`: a program and its arguments that start varn-headless in their place (setpriv
  // to run it as another user, say); empty: started directly.
  explicit Headless(const fs::path& data, std::vector<std::string> run_as = {}) : data_(data) {
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/env";
    spec.args = {"LOCALAPPDATA=" + data.string(), "APPDATA=" + data.string(), "USERPROFILE=" + data.string(),
                 VARN_HEADLESS};
    if (!run_as.empty()) {
      spec.args.insert(spec.args.begin(), spec.program.string());
      spec.args.insert(spec.args.begin(), run_as.begin() + 1, run_as.end());
      spec.program = run_as.front();
    }
    child_ = platform::spawn_process(spec);
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    reader_ = std::thread([this] { read_lines(); });
  }
  ~Headless() {
    finish();
    if (reader_.joinable()) reader_.join();
  }

  // Sends one request and gives its id.
  int send(const std::string& cmd, Value args = Value::object()) {
    const int id = ++next_id_;
    Value request = Value::object();
    request["id"] = id;
    request["cmd"] = cmd;
    request["args"] = std::move(args);
    (void)in_.write_all(json::dump_compact(request) + "\n");  // a gone harness shows in the answers
    return id;
  }

  // The answer line of the request ({"id","ok","value"|"error"}); a null value on time-out.
  Value answer(int id, std::chrono::seconds limit = std::chrono::seconds(60)) {
    Value found;
    wait_for(
        [&] {
          for (const auto& l : lines_)
            if (l.contains("id") && l["id"] == id) {
              found = l;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }

  Value call(const std::string& cmd, Value args = Value::object()) { return answer(send(cmd, std::move(args))); }

  // Index into lines() of the first event from `from` on that matches; -1 on time-out.
  long wait_event(const std::function<bool(const std::string& name, const Value& payload)>& match, std::size_t from = 0,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    long at = -1;
    wait_for(
        [&] {
          for (std::size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].contains("event") && match(lines_[i]["event"].get<std::string>(), lines_[i]["payload"])) {
              at = static_cast<long>(i);
              return true;
            }
          return false;
        },
        limit);
    return at;
  }

  long wait_supervisor_event(const std::string& type, std::size_t from = 0,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
    return wait_event([&](const std::string& name,
                          const Value& p) { return name == "supervisor:event" && p.value("type", "") == type; },
                      from, limit);
  }

  std::vector<Value> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Ends input and goes on at once (finish() waits for the end).
  void end_input() { in_.close(); }
  // Ends input and waits for the end: as the app closes, a restore or an update under way ends
  // first and the other calls in flight get the usual grace to answer.
  void finish() {
    in_.close();
    if (child_) {
      if (auto status = child_->wait()) exit_code_ = status->code;
      child_.reset();
    }
  }
  // The harness's process (the one `run_as` became, which starts varn-headless in its place).
  std::uint32_t pid() const { return child_ ? child_->id() : 0; }
  // Waits for the process to end on its own, its input still open, and for every line it
  // wrote to be read: how it ended.
  std::optional<platform::ExitStatus> wait_exit() {
    std::optional<platform::ExitStatus> status;
    if (child_) {
      status = child_->wait();
      if (status) exit_code_ = status->code;
      child_.reset();
    }
    if (reader_.joinable()) reader_.join();
    return status;
  }
  // The harness's exit code once finish() has waited for it.
  std::optional<int> exit_code() const { return exit_code_; }

  fs::path settings_file() const { return data_ / "VARN" / "settings.json"; }
  Value settings() const { return json::parse(read_text(settings_file())); }
  std::string log_text() const { return read_text(data_ / "VARN" / "logs" / "varn.log"); }

 private:
  template <class Pred>
  void wait_for(Pred pred, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, pred);
  }

  void read_lines() {
    std::string pending;
    char buffer[65536];
    for (;;) {
      auto n = out_.read(buffer);
      if (!n || *n == 0) break;
      pending.append(buffer, *n);
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        Value v;
        try {
          v = json::parse(line);
        } catch (const json::Error&) {
          v = Value::object();
          v["unparsed"] = line;
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(v));
        changed_.notify_all();
      }
    }
  }

  fs::path data_;
  std::unique_ptr<platform::ChildProcess> child_;
  platform::PipeWriter in_;
  platform::PipeReader out_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Value> lines_;
  int next_id_ = 0;
  std::optional<int> exit_code_;
};

}  // namespace varn::desktop::testing_support
