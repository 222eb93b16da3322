/*
 * Moves bytes between the server's pipes and callbacks that work in lines. LineSplitter gathers
 * bytes across reads until a line feed and hands each line to a sink; read_console_stream feeds it
 * until reading ends or the sink returns false. write_console_input goes the other way, from
 * queued commands to the pipe.
 */
#include "varn/supervisor/output.hpp"

#include <cstring>

#include "varn/platform/utf8.hpp"

namespace varn::supervisor {

namespace {

constexpr std::size_t INITIAL_LINE_CAPACITY = 256;

}  // namespace

LineSplitter::LineSplitter(LogStream stream, std::size_t max_line_bytes) : stream_(stream), limit_(max_line_bytes) {
  line_.reserve(INITIAL_LINE_CAPACITY);
}

bool LineSplitter::send_line(const LineSink& sink) {
  // A CR and its LF can arrive in different reads, so the CR is removed only once the line is
  // complete.
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  // Converting the whole line at once also joins a character whose bytes were split between two
  // reads.
  RawLine raw{platform::lossy_utf8(line_), stream_, truncated_};
  line_.clear();
  truncated_ = false;
  return sink(std::move(raw));
}

bool LineSplitter::feed(std::string_view bytes, const LineSink& sink) {
  while (!bytes.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t segment = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data())
                                   : bytes.size();
    // With a limit of 10 and 8 bytes held, room is 2: of a 5 byte segment 2 are kept, 3 are
    // dropped and the line is marked truncated.
    const std::size_t room = limit_ > line_.size() ? limit_ - line_.size() : 0;
    if (segment > room) {
      line_.append(bytes.data(), room);
      truncated_ = true;
    } else {
      line_.append(bytes.data(), segment);
    }
    // The unfinished line stays in line_ for the next call.
    if (!lf) return true;
    if (!send_line(sink)) return false;
    bytes.remove_prefix(segment + 1);
  }
  return true;
}

bool LineSplitter::finish(const LineSink& sink) {
  // A last line without a line feed is still sent, but output that ended with one makes no extra
  // empty line.
  if (line_.empty()) return true;
  return send_line(sink);
}

void read_console_stream(const ByteReader& read, LogStream stream, std::size_t max_line_bytes, const LineSink& sink) {
  LineSplitter splitter(stream, max_line_bytes);
  std::string buffer(READ_CHUNK_BYTES, '\0');
  for (;;) {
    const std::ptrdiff_t got = read(buffer.data(), buffer.size());
    if (got <= 0) break;
    if (!splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), sink)) return;
  }
  splitter.finish(sink);
}

void write_console_input(const CommandSource& next, const ByteWriter& write, const ByteFlusher& flush) {
  while (std::optional<std::string> command = next()) {
    command->push_back('\n');
    std::string_view rest(*command);
    // One write may take only part of the command, so the rest is offered again.
    while (!rest.empty()) {
      const std::ptrdiff_t wrote = write(rest.data(), rest.size());
      if (wrote <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (!flush()) return;
  }
}

}  // namespace varn::supervisor
