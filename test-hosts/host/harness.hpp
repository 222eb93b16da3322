// The back end without a window: JSON lines in, JSON lines out.
//
//   in:  {"id":N,"cmd":"name","args":{...}}
//   out: {"id":N,"ok":true,"value":...} | {"id":N,"ok":false,"error":...}
//        {"event":"name","payload":...}        (every event, in emission order)
//
// The user's answer to a native dialog comes in as the page's dialog call with the answer
// itself: {"id":N,"cmd":"plugin:dialog|save","args":{"answer":"/chosen/path"}} (or
// "plugin:dialog|open"; a path, a list of paths, or null for a cancelled dialog). It is
// answered with that answer and kept as this run's dialog answer, as the window keeps its own.
//
// Every line goes out through one lock, so answers and events never interleave; the output
// (output.hpp) may drop console lines for a reader that is behind, reporting their count as
// "supervisor:lagged" in their place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/state.hpp"
#include "dispatch/commands.hpp"
#include "output.hpp"
#include "varn/shell/request.hpp"

namespace varn::desktop::headless {

// The longest request line taken, as in the window; a longer one is answered as invalid
// without being parsed.
using shell::kMaxRequestBytes;
// The calls in flight, as in the window: input is read on only as answers leave.
using shell::kMaxCallsInFlight;

inline constexpr std::string_view kSaveDialogCall = "plugin:dialog|save";
inline constexpr std::string_view kOpenDialogCall = "plugin:dialog|open";

// One line of input, parsed as it was read.
struct RequestLine {
  shell::Request request;
  std::string start;  // its first bytes, to name the call of a line that cannot be read
};
enum class LineRead { line, blank, too_long, end };
// Reads one line (up to its line feed) and parses it as a request while it reads, so the line
// is never held whole: a long one costs what its request does, not its text besides. A line
// longer than `max` is read no further into the parse: the rest is skipped, `start` keeps its
// beginning, and the answer is too_long. A line of nothing but white space is blank.
LineRead read_request_line(std::istream& in, RequestLine& line, std::size_t max = kMaxRequestBytes);

class Harness final : public AppHandle, public EventEmitter, public std::enable_shared_from_this<Harness> {
 public:
  // Each line written at once, on the thread that makes it.
  Harness(std::unique_ptr<AppState> state, CommandTable table, async::Runtime& runtime, LineWriter write);
  Harness(std::unique_ptr<AppState> state, CommandTable table, async::Runtime& runtime,
          std::unique_ptr<LineOutput> output);

  AppState& state() override { return *state_; }
  EventEmitter& emitter() override { return *this; }
  void request_exit(int code) override;
  bool emit(std::string_view name, const json::Value& payload) override;
  bool emit_droppable(std::string_view name, const json::Value& payload, std::string_view lag_name) override;
  bool emit_batch(std::span<const EventText> events, std::string_view lag_name) override;

  // Handles one input line: dispatches it, or answers a malformed or unknown one at once.
  void handle_line(std::string_view line);
  // The same for a line read_request_line has read.
  void handle_request(RequestLine line);
  // Answers a line that read_request_line cut short (`start` is its beginning).
  void refuse_long_line(std::string_view start);

  // Waits while kMaxCallsInFlight calls are unanswered, or until an exit is requested. A host
  // calls it before it reads its next input.
  void wait_for_room();
  // The exit code asked for by request_exit, if any.
  std::optional<int> exit_code() const;
  // Waits for an exit request; used while input is still open.
  void wait_for_exit();
  // Waits up to `limit` for the calls in flight to answer (the answer of the command
  // that asked to exit, say).
  void wait_settled_for(std::chrono::milliseconds limit);
  // Returns once every line made so far is written.
  void flush_output();

 private:
  void write(const json::Value& line, std::string_view lag_name = {});
  // A line that is JSON text already.
  void write_text(std::string text);
  void settled();
  void answer_dialog(json::Value id, DialogKind kind, const json::Value& args);

  std::unique_ptr<AppState> state_;
  CommandTable table_;
  async::Runtime& runtime_;
  std::unique_ptr<LineOutput> output_;

  std::mutex out_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t in_flight_ = 0;
  std::optional<int> exit_code_;
};

}  // namespace varn::desktop::headless
