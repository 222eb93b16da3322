#include "varn/json/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace varn::json {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string plain_message(const char* what) {
  std::string_view text(what);
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// A string member or key in JSON form; nlohmann escapes exactly as we want.
void write_string(std::string& out, const std::string& text) {
  try {
    out += Value(text).dump(-1, ' ', false, Value::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    throw WriteError("string contains invalid UTF-8");
  }
}

void write_indent(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// indent < 0: compact.
void write_value(std::string& out, const Value& value, int indent, int depth) {
  switch (value.type()) {
    case Value::value_t::object: {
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
        write_string(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write_value(out, it.value(), indent, depth + 1);
      }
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
        write_value(out, element, indent, depth + 1);
      }
      if (indent >= 0) write_indent(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Value::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case Value::value_t::number_float: {
      double d = value.get<double>();
      out += std::isfinite(d) ? format_double(d) : std::string("null");
      return;
    }
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::boolean:
    case Value::value_t::null:
      out += value.dump();
      return;
    case Value::value_t::binary:
    case Value::value_t::discarded:
      break;
  }
  throw WriteError("value has no JSON form");
}

}  // namespace

Value parse(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    throw ParseError("unexpected byte order mark at line 1, column 1");
  }
  try {
    // Strict: trailing content other than white space is an error.
    return Value::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    throw ParseError(plain_message(e.what()));
  }
}

std::string dump_pretty(const Value& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

std::string dump_compact(const Value& value) {
  std::string out;
  write_value(out, value, -1, 0);
  return out;
}

Value f64(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

Value f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The double nearest the float's shortest decimal form prints with those same digits.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

std::string format_double(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, res.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace varn::json
