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

LineRead read_request_line(std::istream& in, std::string& line, std::size_t max) {
  line.clear();
  constexpr std::size_t kKeptStart = 256;
  bool too_long = false;
  std::streambuf* buf = in.rdbuf();
  for (;;) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      if (too_long) return LineRead::too_long;
      return line.empty() ? LineRead::end : LineRead::line;
    }
    if (c == '\n') return too_long ? LineRead::too_long : LineRead::line;
    if (too_long) continue;
    line.push_back(static_cast<char>(c));
    if (line.size() > max) {
      too_long = true;
      line.resize(std::min(kKeptStart, line.size()));
      line.shrink_to_fit();
    }
  }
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
    line.text.reserve(event.payload.size() + event.name.size() + 24);
    line.text += R"({"event":)";
    json::append_string(line.text, event.name);
    line.text += R"(,"payload":)";
    line.text += event.payload.str();
    line.text += '}';
    if (event.droppable) line.lag_name = lag_name;
    lines.push_back(std::move(line));
  }
  std::lock_guard lock(out_mutex_);
  output_->put(lines);
  return true;
}

void Harness::flush_output() { output_->flush(); }

void Harness::request_exit(int code) {
  std::lock_guard lock(mutex_);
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
    refuse_long_line(text.substr(0, 256));
    return;
  }
  // Read as the window reads the page's messages, within the same bounds.
  shell::Request request = shell::read_request(text);
  json::Value id = std::move(request.id);
  if (request.fault != shell::RequestFault::none) {
    if (id.is_null()) id = leading_id(text.substr(0, 256));
    write(invalid_request(std::move(id), request.problem));
    return;
  }
  std::string name = std::move(request.command);
  json::Value args = std::move(request.args);

  if (name == kSaveDialogCall || name == kOpenDialogCall) {
    answer_dialog(std::move(id), name == kSaveDialogCall ? DialogKind::save : DialogKind::open, args);
    return;
  }

  {
    std::lock_guard lock(mutex_);
    ++in_flight_;
  }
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
        harness->settled();
      },
      [self, id](json::Text answer) {
        auto harness = self.lock();
        if (!harness) return;
        // The same bytes as the line above would be: id, ok, value. Written around the
        // answer in place, which has room to spare.
        std::string value = std::move(answer).release();
        value.insert(0, R"({"id":)" + json::dump_compact_lossy(id) + R"(,"ok":true,"value":)");
        value += '}';
        harness->write_text(std::move(value));
        harness->settled();
      });
  Call call{name, std::move(args), shared_from_this(), reply};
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
