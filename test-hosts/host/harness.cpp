/*
 * Turns request lines into dispatched commands and writes their answers, together with the events,
 * as JSON lines. A line is parsed while it is read, then handle_request either answers it on the
 * spot or counts it as in flight and dispatches it with a Reply that writes the answer and lowers
 * the count. Two locks divide the work: out_mutex_ orders the output, while mutex_ guards the
 * in-flight count and the exit code that the waiting methods watch through changed_.
 */
#include "harness.hpp"

#include "varn/json/text.hpp"
#include "varn/platform/regular_file.hpp"
#include "varn/shell/request.hpp"

#include <string>
#include <vector>

namespace varn::desktop::headless {

namespace {

// The id of a line too long to parse, when it leads the line as the protocol writes it
// ({"id":12,... or {"id":"x",...), so the caller still learns which call failed.
json::Value leading_id(std::string_view start) {
  std::size_t at = start.find_first_not_of(" \t");
  if (at == std::string_view::npos || start[at] != '{') return nullptr;
  at = start.find_first_not_of(" \t", at + 1);
  if (at == std::string_view::npos || start.substr(at, 4) != "\"id\"") return nullptr;
  at = start.find_first_not_of(" \t", at + 4);
  if (at == std::string_view::npos || start[at] != ':') return nullptr;
  at = start.find_first_not_of(" \t", at + 1);
  if (at == std::string_view::npos) return nullptr;
  std::size_t end = start.find_first_of(",}", at);
  // Without a comma or brace the id itself may be cut off, and half a number would name the wrong
  // call. From {"id":12,"cmd" the piece parsed is 12. A string id that contains a comma is cut
  // there, fails to parse and gives null.
  if (end == std::string_view::npos) return nullptr;
  try {
    json::Value id = json::parse(start.substr(at, end - at));
    if (id.is_number_integer() || id.is_string()) return id;
  } catch (const json::Error&) {
  }
  return nullptr;
}

json::Value invalid_request(json::Value id, std::string_view why) {
  json::Value line = json::Value::object();
  line["id"] = std::move(id);
  line["ok"] = false;
  line["error"] = "invalid request: " + std::string(why);
  return line;
}

}  // namespace

namespace {

constexpr std::size_t kKeptStart = 256;

// One line of a stream as the parse reads it: its bytes up to the line feed, or `max` of them.
class LineSource final : public json::ByteSource {
 public:
  LineSource(std::istream& in, std::size_t max, std::string& start)
      : in_(in), buf_(*in.rdbuf()), left_(max), start_(start) {}

  // Hands the parse one byte, or -1 once the line is over for it. The limit is tested after a byte
  // has been taken, so a line of exactly `max` bytes meets its line feed first and is accepted,
  // and only a further byte makes it too long.
  int next() override {
    if (ended_) return -1;
    const int c = take();
    if (c < 0) return -1;
    if (left_ == 0) {
      too_long_ = true;
      ended_ = true;
      return -1;
    }
    --left_;
    if (c != ' ' && c != '\t' && c != '\r') blank_ = false;
    return c;
  }
  // Takes what the parse left of the line: after a refusal, or past `max`.
  void skip_rest() {
    while (!line_ended_ && take() >= 0) {
    }
  }

  bool too_long() const { return too_long_; }
  bool blank() const { return blank_; }
  bool nothing_read() const { return at_end_of_input_ && !read_any_; }

 private:
  // The next byte of the line, or -1 at its line feed or the end of input.
  int take() {
    // Keeps skip_rest and a parse that asks again after the end from eating into the next line.
    if (line_ended_) return -1;
    const int c = buf_.sbumpc();
    if (c == std::char_traits<char>::eof()) {
      // Reading straight from the buffer bypasses the stream's own state, so the end has to be
      // recorded by hand.
      in_.setstate(std::ios::eofbit);
      at_end_of_input_ = true;
      line_ended_ = true;
      ended_ = true;
      return -1;
    }
    read_any_ = true;
    if (c == '\n') {
      line_ended_ = true;
      ended_ = true;
      return -1;
    }
    if (start_.size() < kKeptStart) start_.push_back(static_cast<char>(c));
    return static_cast<unsigned char>(c);
  }

  std::istream& in_;
  std::streambuf& buf_;
  std::size_t left_;
  std::string& start_;
  bool ended_ = false;       // the parse gets no more of the line
  bool line_ended_ = false;  // its line feed (or the end of input) is taken
  bool too_long_ = false;
  bool blank_ = true;
  bool read_any_ = false;
  bool at_end_of_input_ = false;
};

}  // namespace

LineRead read_request_line(std::istream& in, RequestLine& line, std::size_t max) {
  line.start.clear();
  LineSource source(in, max, line.start);
  line.request = shell::read_request(source);
  // A parse may stop at the first bad byte. The rest of the line has to go before returning, or
  // the next call would take it for a new request.
  source.skip_rest();
  // Tested first because an exhausted input also looks blank. A last line without a line feed has
  // read bytes and still counts as a line. A malformed one comes back as a line too, with the
  // fault in its request.
  if (source.nothing_read()) return LineRead::end;
  if (source.too_long()) return LineRead::too_long;
  if (source.blank()) return LineRead::blank;
  return LineRead::line;
}

Harness::Harness(std::unique_ptr<AppState> state, CommandTable table, async::Runtime& runtime, LineWriter write)
    : Harness(std::move(state), std::move(table), runtime, std::make_unique<DirectOutput>(std::move(write))) {}

Harness::Harness(std::unique_ptr<AppState> state, CommandTable table, async::Runtime& runtime,
                 std::unique_ptr<LineOutput> output)
    : state_(std::move(state)), table_(std::move(table)), runtime_(runtime), output_(std::move(output)) {}

void Harness::write(const json::Value& line, std::string_view lag_name) {
  std::string text;
  try {
    text = json::dump_compact(line);
  } catch (const json::Error&) {
    // Text that is not UTF-8 (a raw path, say) goes out as the display form would show it,
    // with U+FFFD; the answer keeps its id, so the caller is never left waiting.
    try {
      text = json::dump_compact_lossy(line);
    } catch (const json::Error& e) {
      json::Value fallback = json::Value::object();
      if (auto it = line.find("id"); it != line.end()) fallback["id"] = *it;
      if (auto it = line.find("event"); it != line.end()) fallback["event"] = *it;
      if (line.contains("id")) fallback["ok"] = false;
      fallback["error"] = std::string("unwritable output: ") + e.what();
      text = json::dump_compact_lossy(fallback);
    }
  }
  // The text is made before the lock is taken, so threads can serialise at the same time and wait
  // only for the output.
  OutputLine out{std::move(text), lag_name};
  std::lock_guard lock(out_mutex_);
  output_->put({&out, 1});
}

void Harness::write_text(std::string text) {
  OutputLine out{std::move(text), {}};
  std::lock_guard lock(out_mutex_);
  output_->put({&out, 1});
}

bool Harness::emit(std::string_view name, const json::Value& payload) {
  json::Value line = json::Value::object();
  line["event"] = std::string(name);
  line["payload"] = payload;
  write(line);
  return true;
}

bool Harness::emit_droppable(std::string_view name, const json::Value& payload, std::string_view lag_name) {
  json::Value line = json::Value::object();
  line["event"] = std::string(name);
  line["payload"] = payload;
  write(line, lag_name);
  return true;
}

bool Harness::emit_batch(std::span<const EventText> events, std::string_view lag_name) {
  std::vector<OutputLine> lines;
  lines.reserve(events.size());
  for (const EventText& event : events) {
    OutputLine line;
    // The fixed parts come to 9 + 11 + 1 characters and the name's quotes to 2, so 24 spare bytes
    // are enough unless the name needs escaping.
    line.text.reserve(event.payload.size() + event.name.size() + 24);
    line.text += R"({"event":)";
    json::append_string(line.text, event.name);
    line.text += R"(,"payload":)";
    line.text += event.payload.str();
    line.text += '}';
    if (event.droppable) line.lag_name = lag_name;
    lines.push_back(std::move(line));
  }
  // One lock for the whole batch keeps other lines from landing between its events.
  std::lock_guard lock(out_mutex_);
  output_->put(lines);
  return true;
}

void Harness::flush_output() { output_->flush(); }

void Harness::request_exit(int code) {
  std::lock_guard lock(mutex_);
  // The first requested code stands; later requests only wake the waiters again.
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
  // Threads with different conditions share changed_, so all of them have to be woken to find the
  // one that can go on.
  changed_.notify_all();
}

void Harness::wait_for_room() {
  std::unique_lock lock(mutex_);
  // This reserves no place: the count rises in handle_request. The limit therefore holds when a
  // single thread waits here before each line it reads. An exit request also ends the wait, since
  // the calls in flight may never answer.
  changed_.wait(lock, [&] { return in_flight_ < kMaxCallsInFlight || exit_code_.has_value(); });
}

void Harness::wait_for_exit() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return exit_code_.has_value(); });
}

void Harness::wait_settled_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return in_flight_ == 0; });
}

void Harness::handle_line(std::string_view text) {
  if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;
  if (text.size() > kMaxRequestBytes) {
    refuse_long_line(text.substr(0, kKeptStart));
    return;
  }
  // Read as the window reads the page's messages, within the same bounds.
  handle_request(RequestLine{shell::read_request(text), std::string(text.substr(0, kKeptStart))});
}

void Harness::handle_request(RequestLine read) {
  shell::Request request = std::move(read.request);
  json::Value id = std::move(request.id);
  if (request.fault != shell::RequestFault::none) {
    // The parse may have met the id before the fault; the kept start is searched only when it did
    // not.
    if (id.is_null()) id = leading_id(read.start);
    write(invalid_request(std::move(id), request.problem));
    return;
  }
  std::string name = std::move(request.command);
  json::Value args = std::move(request.args);

  // Dialog calls are answered right here and never enter the in-flight count, so they must not
  // reach settled().
  if (name == kSaveDialogCall || name == kOpenDialogCall) {
    answer_dialog(std::move(id), name == kSaveDialogCall ? DialogKind::save : DialogKind::open, args);
    return;
  }

  {
    std::lock_guard lock(mutex_);
    // Counted before dispatch, because the answer may come on another thread before
    // dispatch_command returns, and lowering an unsigned zero would wrap around.
    ++in_flight_;
  }
  // A Reply that outlives the harness does not keep it alive; its late answer is dropped.
  std::weak_ptr<Harness> self = weak_from_this();
  Reply reply(
      [self, id](bool ok, json::Value value) {
        auto harness = self.lock();
        if (!harness) return;
        json::Value line = json::Value::object();
        line["id"] = id;
        line["ok"] = ok;
        line[ok ? "value" : "error"] = std::move(value);
        harness->write(line);
        // After the write, so that once wait_settled_for sees zero, every answer has been handed
        // to the output.
        harness->settled();
      },
      [self, id](json::Text answer) {
        auto harness = self.lock();
        if (!harness) return;
        // The same bytes as the line above would be: id, ok, value. Written around the
        // answer in place, which has room to spare.
        std::string value = std::move(answer).release();
        // For id 7 and the answer [1] this gives {"id":7,"ok":true,"value":[1]}.
        value.insert(0, R"({"id":)" + json::dump_compact_lossy(id) + R"(,"ok":true,"value":)");
        value += '}';
        harness->write_text(std::move(value));
        harness->settled();
      });
  Call call{name, std::move(args), shared_from_this(), reply};
  // The call got copies of the name and the reply, so both are still usable here when no command
  // has that name.
  if (!dispatch_command(table_, std::move(call), runtime_)) reply.reject_text(command_not_found_text(name));
}

void Harness::answer_dialog(json::Value id, DialogKind kind, const json::Value& args) {
  json::Value answer = nullptr;
  if (args.is_object())
    if (auto it = args.find("answer"); it != args.end()) answer = *it;
  std::vector<std::string> paths;
  if (answer.is_string()) paths.push_back(answer.get<std::string>());
  if (answer.is_array())
    for (const auto& path : answer)
      if (path.is_string()) paths.push_back(path.get<std::string>());
  // Recorded before the answer is written, so a caller that reacts to the answer finds the choice
  // in place. A cancelled dialog is recorded as an empty list. Entries that are not strings are
  // left out of the record but still echoed in the answer.
  state_->dialog_choices().record(kind, paths);
  json::Value line = json::Value::object();
  line["id"] = std::move(id);
  line["ok"] = true;
  line["value"] = std::move(answer);
  write(line);
}

void Harness::refuse_long_line(std::string_view start) {
  write(invalid_request(leading_id(start),
                        "request longer than the limit of " + platform::describe_byte_cap(kMaxRequestBytes)));
}

}  // namespace varn::desktop::headless
