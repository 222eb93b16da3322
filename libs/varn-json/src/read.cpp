/*
 * Turns JSON values into C++ booleans, strings, floating-point numbers, enumeration indexes and
 * variant tags, and words the error when a value does not fit. Each reader checks the kind of the
 * value before converting it and passes a mismatch to a fail function, which builds the message
 * and throws ReadError. Wrong kinds are worded by describe and unknown names by one_of, so a
 * message has the same form whichever reader found the fault. No state is kept between calls.
 */
#include "varn/json/read.hpp"

#include <cmath>

namespace varn::json {

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    // A value built in code can hold NaN or an infinity, which format_double does not take, so
    // those are named here. A finite 4096 reads `4096.0`, which tells it from the integer `4096`.
    case Value::value_t::number_float: {
      double d = value.get<double>();
      return "floating point `" +
             (std::isfinite(d) ? format_double(d) : std::string(d != d ? "NaN" : (d > 0 ? "inf" : "-inf"))) + "`";
    }
    case Value::value_t::string: {
      std::string quoted;
      try {
        // Quoted and escaped as JSON. The replace handler puts U+FFFD for bytes that are not
        // UTF-8, so a bad string can still be described in an error.
        quoted = value.dump(-1, ' ', false, Value::error_handler_t::replace);
      } catch (const nlohmann::json::exception&) {
        quoted = "\"\"";
      }
      return "string " + quoted;
    }
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "bytes";
    case Value::value_t::discarded:
      break;
  }
  return "value";
}

void fail_missing_field(std::string_view key) { throw ReadError("missing field `" + std::string(key) + "`"); }

void fail_invalid_type(const Value& found, std::string_view expecting) {
  throw ReadError("invalid type: " + describe(found) + ", expected " + std::string(expecting));
}

// Takes the found part already worded, unlike fail_invalid_type, for faults where the kind is
// right but the content is not, such as an object with two keys.
void fail_invalid_value(std::string_view found, std::string_view expecting) {
  throw ReadError("invalid value: " + std::string(found) + ", expected " + std::string(expecting));
}

void fail_invalid_length(std::size_t count, std::string_view expecting) {
  throw ReadError("invalid length " + std::to_string(count) + ", expected " + std::string(expecting));
}

std::string one_of(std::span<const std::string_view> names) {
  auto ticked = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return ticked(names[0]);
  if (names.size() == 2) return ticked(names[0]) + " or " + ticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += ticked(names[i]);
  }
  return out;
}

void fail_unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  throw ReadError("unknown variant `" + std::string(name) + "`, expected " + one_of(names));
}

bool read_bool(const Value& value) {
  if (!value.is_boolean()) fail_invalid_type(value, "a boolean");
  return value.get<bool>();
}

std::string read_string(const Value& value, std::string_view expecting) {
  if (!value.is_string()) fail_invalid_type(value, expecting);
  return value.get<std::string>();
}

// Integers pass as well, so 3 reads as 3.0; one beyond 2^53 may be rounded to a nearby double.
double read_f64(const Value& value) {
  if (!value.is_number()) fail_invalid_type(value, "f64");
  return value.get<double>();
}

float read_f32(const Value& value) {
  if (!value.is_number()) fail_invalid_type(value, "f32");
  return static_cast<float>(value.get<double>());
}

namespace {

// Compares exactly, so `Red` does not find `red`. Without a match it leaves by the throw and
// returns no index.
std::size_t index_of(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  fail_unknown_variant(name, names);
}

}  // namespace

std::size_t read_enum_index(const Value& value, std::span<const std::string_view> names) {
  if (value.is_string()) return index_of(value.get_ref<const std::string&>(), names);
  if (value.is_object()) {
    if (value.size() != 1) fail_invalid_value("map", "map with a single key");
    auto it = value.begin();
    // The key is looked up before its value is checked, so {"pink": 1} reports the unknown name
    // and not the 1.
    std::size_t index = index_of(it.key(), names);
    if (!it.value().is_null()) fail_invalid_type(it.value(), "unit");
    return index;
  }
  fail_invalid_type(value, "string or map");
}

Tag read_tag(const Value& value, std::string_view name, std::span<const std::string_view> tags,
             std::string_view tag_key) {
  const Value* tag = nullptr;
  if (value.is_object()) {
    auto it = value.find(std::string(tag_key));
    if (it == value.end()) fail_missing_field(tag_key);
    tag = &*it;
  } else if (value.is_array()) {
    if (value.empty()) fail_missing_field(tag_key);
    tag = &value[0];
  } else {
    fail_invalid_type(value, name);
  }
  if (!tag->is_string()) fail_invalid_type(*tag, "variant identifier");
  // The Tag gets the address of the whole value, not of the tag alone, so the fields can be read
  // from it next; `value` must outlive the Tag.
  return Tag{index_of(tag->get_ref<const std::string&>(), tags), &value};
}

namespace detail {

// Gives "struct Sample with 6 elements", or "with 1 element" for a count of one.
std::string with_elements(std::string_view name, std::size_t count) {
  return std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string elements_in_sequence(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace detail
}  // namespace varn::json
