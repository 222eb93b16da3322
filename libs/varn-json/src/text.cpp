/*
 * Reads JSON text into a Value and writes a Value back as text. Both parse overloads that take
 * limits end in parse_range, which feeds nlohmann's event parser into a Builder that assembles the
 * tree, and library failures come out as ParseError. The dump and append_compact functions share
 * the recursive write_value, which hands strings, integers and doubles to small writers that add
 * to the end of one output string. A ByteSource is read through SourceIterator, which records in a
 * SourceRead what parse must check once the parser is done.
 */
#include "varn/json/text.hpp"

#include "varn/platform/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace varn::json {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string plain_message(const char* what) {
  // A message without the prefix, or without its closing "] ", is returned unchanged.
  std::string_view text(what);
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// The escape of one ASCII byte in a JSON string, or empty when it stands as itself.
std::string_view escape_of(unsigned char c, char (&buffer)[7]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (c >= 0x20) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  buffer[0] = '\\';
  buffer[1] = 'u';
  buffer[2] = '0';
  buffer[3] = '0';
  buffer[4] = kHex[c >> 4];
  buffer[5] = kHex[c & 15];
  return {buffer, 6};
}

// Bytes that stand for themselves in a JSON string and need no UTF-8 check.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  // False for control bytes, the quote, the backslash and everything from 0x80 up, which
  // write_strict_string handles one by one.
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

void write_strict_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Bytes are copied in runs, not singly. For a"b, the run "a" is copied when the quote is met,
  // then the escape, and `plain` moves to 2, so the final append copies "b".
  std::size_t plain = 0;  // start of the bytes not yet copied
  std::size_t at = 0;
  char buffer[7];
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (kPlain[c]) {
      ++at;
      continue;
    }
    if (c >= 0x80) {
      const platform::Utf8Sequence sequence = platform::utf8_sequence_at(text.substr(at));
      // By now `out` holds the opening quote and perhaps earlier runs; they are not taken back.
      if (!sequence.well_formed) throw WriteError("string contains invalid UTF-8");
      at += sequence.length;
      continue;
    }
    const std::string_view escape = escape_of(c, buffer);
    if (!escape.empty()) {
      out.append(text.data() + plain, at - plain);
      out.append(escape);
      plain = at + 1;
    }
    ++at;
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

// A string member or key in JSON form; the lossy form reads the text as the platform's lossy
// reading does first.
void write_string(std::string& out, std::string_view text, bool lossy) {
  // Text that is already valid skips the conversion and its copy.
  if (lossy && !platform::is_valid_utf8(text)) return write_strict_string(out, platform::lossy_utf8(text));
  write_strict_string(out, text);
}

template <class Integer>
void write_integer(std::string& out, Integer value) {
  // The longest 64-bit integers take 20 characters, such as -9223372036854775808, so to_chars
  // cannot run out of room. It writes no terminating zero; res.ptr marks the end.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void write_indent(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// indent < 0: compact.
void write_value(std::string& out, const Value& value, int indent, int depth, bool lossy) {
  switch (value.type()) {
    case Value::value_t::object: {
      // An empty object stays {} in the indented form too, with no line break inside.
      if (value.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) write_indent(out, indent, depth + 1);
        write_string(out, it.key(), lossy);
        out += indent >= 0 ? ": " : ":";
        write_value(out, it.value(), indent, depth + 1, lossy);
      }
      // The closing brace goes back to the depth of the object itself, one step left of its
      // members.
      if (indent >= 0) write_indent(out, indent, depth);
      out.push_back('}');
      return;
    }
    case Value::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) write_indent(out, indent, depth + 1);
        write_value(out, element, indent, depth + 1, lossy);
      }
      if (indent >= 0) write_indent(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Value::value_t::string:
      write_string(out, value.get_ref<const std::string&>(), lossy);
      return;
    case Value::value_t::number_float: {
      double d = value.get<double>();
      // JSON has no NaN or infinity, and format_double does not take them, so they are written as
      // null.
      out += std::isfinite(d) ? format_double(d) : std::string("null");
      return;
    }
    case Value::value_t::number_integer:
      write_integer(out, value.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      write_integer(out, value.get<std::uint64_t>());
      return;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::null:
      out += "null";
      return;
    case Value::value_t::binary:
    case Value::value_t::discarded:
      break;
  }
  // Reached for binary and discarded values, in the lossy form as well: `lossy` changes only how
  // strings are read.
  throw WriteError("value has no JSON form");
}

// Builds the value from parser events. Keys go straight to the end of the object's member
// list (nlohmann's own builder searches the list on every insert, which is quadratic), with a
// hash index per large object to keep a repeated key in its first place with its last value.
class Builder final : public nlohmann::json_sax<Value> {
 public:
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  Value result;
  std::string error;

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }
  // Held until the next event brings the member's value. If that value is a container, place uses
  // the key before any inner key arrives, so one pending key is enough for all levels.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Keeps a message that is already set, so the first cause is the one reported.
    if (error.empty()) error = plain_message(e.what());
    return false;
  }

 private:
  // A container still being filled. The pointer leads into the tree under `result` and stays valid
  // because a parent's list grows only when the parent is on top of the stack, which is after its
  // open child has closed.
  struct Open {
    Value* value;
    std::unordered_map<std::string, std::size_t> index;  // built once an object grows large
  };
  // Below this many members a linear scan finds a repeated key, which spares small objects the
  // cost of a hash map.
  static constexpr std::size_t kIndexFrom = 16;

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  // Places `v` where the parser is (top level, next array element, or the pending key) and
  // returns where it now lives.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      result = std::move(v);
      return &result;
    }
    Open& top = stack_.back();
    if (top.value->is_array()) {
      auto& array = top.value->get_ref<Value::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    auto& object = top.value->get_ref<Value::object_t&>();
    // The cast reaches the vector under nlohmann's ordered map, so that emplace_back adds a member
    // without the map's own search for the key.
    auto& members = static_cast<Value::object_t::Container&>(object);
    if (members.size() < kIndexFrom) {
      // A repeated key keeps its place and takes the new value: {"a":1,"b":2,"a":3} becomes
      // {"a":3,"b":2}.
      for (auto& member : members)
        if (member.first == key_) return &(member.second = std::move(v));
    } else {
      // Built once, when a key arrives while 16 members are present; it then maps those keys to
      // positions 0 to 15.
      if (top.index.empty())
        for (std::size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
      // The position is the one the new member is about to get, so the append below must follow
      // whenever the key was added. The key is copied into the index here because the append moves
      // it away.
      auto [it, added] = top.index.emplace(key_, members.size());
      if (!added) return &(members[it->second].second = std::move(v));
    }
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Value&& container) {
    // stack_ holds the containers open so far, so a limit of 2 accepts [[1]] and refuses the third
    // bracket of [[[1]]]. With a limit of 0 a plain number or string still parses. Returning false
    // stops the parser.
    if (stack_.size() >= max_depth_) return fail("nesting deeper than " + std::to_string(max_depth_) + " levels");
    Value* at = place(std::move(container));
    stack_.push_back(Open{at, {}});
    return true;
  }

  bool close() {
    // Drops the key index along with the entry; the container itself stays where place put it.
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  std::vector<Open> stack_;
  std::string key_;
};

// What a parse from a ByteSource has read: how much, and how it began.
struct SourceRead {
  std::size_t left;  // bytes still allowed
  bool over = false;
  std::string start;  // the first three bytes
};

// The bytes of a ByteSource as nlohmann's parser reads text: an input iterator, equal to the
// end once the source has ended or gone past its limit.
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SourceIterator() = default;  // the end
  // Reads the first byte at once, so that dereferencing works before any increment and an empty
  // source equals the end from the start.
  SourceIterator(ByteSource& source, SourceRead& read) : source_(&source), read_(&read) { advance(); }
  char operator*() const { return static_cast<char>(current_); }
  SourceIterator& operator++() {
    advance();
    return *this;
  }
  // Compares only whether each side has ended, which is all that a loop up to the end needs; two
  // iterators still reading are equal wherever they stand.
  bool operator==(const SourceIterator& other) const { return (source_ == nullptr) == (other.source_ == nullptr); }
  bool operator!=(const SourceIterator& other) const { return !(*this == other); }

 private:
  void advance() {
    if (!source_) return;
    current_ = source_->next();
    if (current_ < 0) {
      source_ = nullptr;
    } else if (read_->left-- == 0) {
      read_->over = true;
      source_ = nullptr;
    } else if (read_->start.size() < kByteOrderMark.size()) {
      read_->start.push_back(static_cast<char>(current_));
    }
  }
  ByteSource* source_ = nullptr;
  SourceRead* read_ = nullptr;
  int current_ = -1;
};

template <class Iterator>
Value parse_range(Iterator first, Iterator last, const ParseLimits& limits) {
  Builder builder(limits.max_depth);
  bool ok;
  try {
    // Strict: trailing content other than white space is an error.
    ok = Value::sax_parse(std::move(first), std::move(last), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    // For library errors that arrive as exceptions instead of through Builder::parse_error;
    // callers see ParseError in both cases.
    throw ParseError(plain_message(e.what()));
  }
  if (!ok) throw ParseError(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.result);
}

std::string too_long_text(const ParseLimits& limits) {
  return "text longer than the limit of " + std::to_string(limits.max_bytes) + " bytes";
}

}  // namespace

Value parse(std::string_view text) { return parse(text, ParseLimits{}); }

Value parse(ByteSource& source, const ParseLimits& limits) {
  SourceRead read{limits.max_bytes, false, {}};
  // What the text cannot be outranks what the parse found of it, as for text held whole.
  auto refusal = [&]() -> std::optional<std::string> {
    if (read.over) return too_long_text(limits);
    if (read.start == kByteOrderMark) return "unexpected byte order mark at line 1, column 1";
    return std::nullopt;
  };
  std::optional<Value> value;
  std::optional<ParseError> failed;
  try {
    // The outcome is held back, success or failure, because neither is final until the refusals
    // have been checked.
    value = parse_range(SourceIterator(source, read), SourceIterator(), limits);
  } catch (const ParseError& e) {
    failed = e;
  }
  // Needed after a success too. With a limit of 3, the text "[1] " ends for the parser after "[1]"
  // and parses, yet it is too long. A byte-order mark must also be caught here, since nlohmann
  // skips a leading one silently.
  if (auto why = refusal()) throw ParseError(*why);
  if (failed) throw *failed;
  return std::move(*value);
}

Value parse(std::string_view text, const ParseLimits& limits) {
  // Length comes before the byte-order mark, the same order that the ByteSource form uses.
  if (text.size() > limits.max_bytes) throw ParseError(too_long_text(limits));
  if (text.starts_with(kByteOrderMark)) {
    throw ParseError("unexpected byte order mark at line 1, column 1");
  }
  return parse_range(text.begin(), text.end(), limits);
}

std::string dump_pretty(const Value& value) {
  std::string out;
  write_value(out, value, 2, 0, false);
  return out;
}

std::string dump_compact(const Value& value) {
  std::string out;
  write_value(out, value, -1, 0, false);
  return out;
}

std::string dump_compact_lossy(const Value& value) {
  std::string out;
  write_value(out, value, -1, 0, true);
  return out;
}

void append_compact(std::string& out, const Value& value) { write_value(out, value, -1, 0, false); }

void append_string(std::string& out, std::string_view text) { write_strict_string(out, text); }

void append_integer(std::string& out, std::int64_t value) { write_integer(out, value); }

void append_integer(std::string& out, std::uint64_t value) { write_integer(out, value); }

Text Text::checked(std::string_view text) {
  std::string out = platform::is_valid_utf8(text) ? std::string(text) : platform::lossy_utf8(text);
  // Changing single bytes cannot damage a longer character, because all bytes of a multi-byte
  // UTF-8 sequence are 0x80 or above.
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return Text(std::move(out));
}

Value f64(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

Value f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The double nearest the float's shortest decimal form prints with those same digits.
  char buf[64];
  // For 0.1f the text is "0.1" and the double read from it prints as 0.1. Converting the float
  // directly would give 0.10000000149011612.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

std::string format_double(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, res.ptr);
  // 4096 becomes "4096.0", while "0.5" and "1e+300" stay as they are. An infinity would come out
  // as "inf.0", which is why callers test for finite values first.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace varn::json
