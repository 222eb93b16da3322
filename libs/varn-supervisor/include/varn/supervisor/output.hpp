// The server's console streams: splitting an output pipe into lines (line-length limit,
// one trailing carriage return removed, invalid UTF-8 replaced) and writing console input.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "varn/supervisor/records.hpp"

namespace varn::supervisor {

inline constexpr std::size_t READ_CHUNK_BYTES = 16384;

// One line as a reader hands it over; `text` is always valid UTF-8 (platform::lossy_utf8).
struct RawLine {
  std::string text;
  LogStream stream = LogStream::std_out;
  bool truncated = false;

  bool operator==(const RawLine&) const = default;
};

// Receives a finished line; false when the line queue is closed (the reader then stops).
using LineSink = std::function<bool(RawLine)>;

// Collects bytes into lines. Bytes beyond `max_line_bytes` are dropped (and the line marked
// truncated) up to the line feed, so the next line starts in the right place.
class LineSplitter {
 public:
  LineSplitter(LogStream stream, std::size_t max_line_bytes);

  // Feeds bytes in order; false as soon as the sink refused a line.
  bool feed(std::string_view bytes, const LineSink& sink);
  // End of the stream: sends the unfinished line, if any bytes were collected.
  bool finish(const LineSink& sink);

 private:
  bool send_line(const LineSink& sink);

  LogStream stream_;
  std::size_t limit_;
  std::string line_;
  bool truncated_ = false;
};

// Reads up to READ_CHUNK_BYTES at a time: the bytes read, 0 at the end, negative on an error
// (which ends the stream like its end does).
using ByteReader = std::function<std::ptrdiff_t(char* buffer, std::size_t capacity)>;

// Reads one output pipe to its end, sending each line. Returns when the stream ends or the
// sink refuses a line; the caller then closes the pipe and drops its sending end.
void read_console_stream(const ByteReader& read, LogStream stream, std::size_t max_line_bytes, const LineSink& sink);

// The next command text, or none once the console-input queue is closed and empty.
using CommandSource = std::function<std::optional<std::string>()>;
// Writes some of the bytes: how many were accepted, 0 or negative on an error.
using ByteWriter = std::function<std::ptrdiff_t(const char* data, std::size_t size)>;
// Flushes what was written; false on an error.
using ByteFlusher = std::function<bool()>;

// Writes each command followed by one line feed, then flushes; ends silently on the first
// write or flush error, leaving any queued commands unwritten.
void write_console_input(const CommandSource& next, const ByteWriter& write, const ByteFlusher& flush);

}  // namespace varn::supervisor
