// JSON text in and out, with VARN's number forms. See json.hpp for the conventions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace varn::json {

using Value = nlohmann::ordered_json;

// Base of every error this library throws; what() is the message.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text is not one JSON value (syntax error, byte-order mark, trailing content).
class ParseError : public Error {
 public:
  using Error::Error;
};

// A value could not be written as JSON text (a string that is not valid UTF-8).
class WriteError : public Error {
 public:
  using Error::Error;
};

// Bounds on what one parse accepts. Values nest no deeper than max_depth (a deeper one could
// exhaust the stack of whatever copies or writes it later); text longer than max_bytes is
// refused before it is read.
struct ParseLimits {
  std::size_t max_depth = 512;
  std::size_t max_bytes = static_cast<std::size_t>(-1);
};

// Parses exactly one JSON value. Refuses a leading UTF-8 byte-order mark and anything
// after the value other than spaces, tabs, carriage returns and line feeds. Time is linear in
// the text, however many keys an object has.
Value parse(std::string_view text);
Value parse(std::string_view text, const ParseLimits& limits);

// Text that a parse reads a byte at a time, for text that is not held whole (a request line
// parsed as it arrives, which then costs its value and not its text besides).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next byte of the text (0 to 255), or -1 at its end (and from then on).
  virtual int next() = 0;
};
// As parse(text, limits), reading the text from `source`; past max_bytes of it the parse stops
// reading and refuses the text.
Value parse(ByteSource& source, const ParseLimits& limits);

// 2-space indented text without a trailing newline.
std::string dump_pretty(const Value& value);
// No spaces and no line breaks.
std::string dump_compact(const Value& value);
// The same, writing each string and key as platform::lossy_utf8 reads it instead of failing
// (for output that must go out whatever it holds).
std::string dump_compact_lossy(const Value& value);

// Writers onto the end of `out`, for text made once without building a Value (events in a
// flood): the same bytes as dump_compact of the value. On a WriteError, `out` may hold part
// of the text.
void append_compact(std::string& out, const Value& value);
// `text` as a quoted JSON string.
void append_string(std::string& out, std::string_view text);
// An integer in decimal.
void append_integer(std::string& out, std::int64_t value);
void append_integer(std::string& out, std::uint64_t value);

// JSON text of one value, valid UTF-8 and on one line, as the compact writers above make it.
// Its holder puts it into a line or a batch of its own as it is, without reading or checking
// it again; so a Text is made only where its text is made: by a writer, or from any other text
// by making that so.
class Text {
 public:
  Text() = default;  // null

  // What the writers made (dump_compact, dump_compact_lossy, or the append_* writers onto an
  // empty string, one value in all): taken as it is.
  static Text written(std::string text) { return Text(std::move(text)); }
  // Any other text: bytes that are not UTF-8 read as platform::lossy_utf8 reads them, and each
  // line break a space (JSON text has one only between tokens, where a space reads the same).
  // It is not read as JSON: text that is none stays none.
  static Text checked(std::string_view text);

  const std::string& str() const { return text_; }
  operator std::string_view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  // The text itself, for a holder that writes it into text of its own.
  std::string release() && { return std::move(text_); }

 private:
  explicit Text(std::string text) : text_(std::move(text)) {}
  std::string text_ = "null";
};

// A double as a JSON number, or null when it is not finite.
Value f64(double value);
// A float as a JSON number that is written with the float's own shortest digits.
Value f32(float value);

// The shortest text that reads back as the same double, ".0" added to integral values
// written without an exponent. Not for non-finite values (they are written as null).
std::string format_double(double value);

}  // namespace varn::json
