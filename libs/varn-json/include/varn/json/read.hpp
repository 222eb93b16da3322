// Strict readers for VARN records. See json.hpp for the conventions and an example.
#pragma once

#include "varn/json/text.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varn::json {

// A record could not be read; what() is one of the five message forms.
class ReadError : public Error {
 public:
  using Error::Error;
};

// The reader's description of a value met: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& value);

// The five message forms.
[[noreturn]] void fail_missing_field(std::string_view key);
[[noreturn]] void fail_invalid_type(const Value& found, std::string_view expecting);
[[noreturn]] void fail_invalid_value(std::string_view found, std::string_view expecting);
[[noreturn]] void fail_invalid_length(std::size_t count, std::string_view expecting);
[[noreturn]] void fail_unknown_variant(std::string_view name, std::span<const std::string_view> names);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

bool read_bool(const Value& value);
std::string read_string(const Value& value, std::string_view expecting = "a string");
double read_f64(const Value& value);
float read_f32(const Value& value);

template <std::integral T>
constexpr std::string_view integer_kind() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

// A whole number written without fraction or exponent that fits T.
template <std::integral T>
requires(!std::same_as<T, bool>) T read_integer(const Value& value) {
  constexpr auto kind = integer_kind<T>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      fail_invalid_value("integer `" + std::to_string(u) + "`", kind);
    return static_cast<T>(u);
  }
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    bool fits;
    if constexpr (std::is_signed_v<T>) {
      fits = i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
             i <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
    } else {
      fits = i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max();
    }
    if (!fits) fail_invalid_value("integer `" + std::to_string(i) + "`", kind);
    return static_cast<T>(i);
  }
  fail_invalid_type(value, kind);
}

// A whole number written without fraction or exponent, of any sign and size the parser holds
// as an integer, brought into [lo, hi]: what a hand-edited file holds beyond a setting's range
// is read as its nearest end. A fraction, exponent or non-number is the wrong type, as for
// read_integer.
template <std::integral T>
requires(!std::same_as<T, bool>) T read_clamped(const Value& value, T lo, T hi) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (std::cmp_greater(u, hi)) return hi;
    if (std::cmp_less(u, lo)) return lo;
    return static_cast<T>(u);
  }
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (std::cmp_less(i, lo)) return lo;
    if (std::cmp_greater(i, hi)) return hi;
    return static_cast<T>(i);
  }
  fail_invalid_type(value, integer_kind<T>());
}

// null gives nothing; any other value goes to `reader`.
template <class Reader>
auto read_optional(const Value& value, Reader&& reader) -> std::optional<std::decay_t<decltype(reader(value))>> {
  if (value.is_null()) return std::nullopt;
  return reader(value);
}

// A JSON array read element by element, in order; the first failure ends the read.
template <class Reader>
auto read_list(const Value& value, Reader&& reader) -> std::vector<std::decay_t<decltype(reader(value))>> {
  if (!value.is_array()) fail_invalid_type(value, "a sequence");
  std::vector<std::decay_t<decltype(reader(value))>> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(reader(element));
  return out;
}

// The index of the name given as a string, or as an object whose only member is
// {name: null}. Names are matched exactly.
std::size_t read_enum_index(const Value& value, std::span<const std::string_view> names);

// An enumeration E with values 0..n-1 is named by one function: a switch over E with a case
// returning each enumerator's name and no default, so that the compiler names an enumerator
// left out, and an empty name after the switch, for a value outside E. Its list of values,
// its names and the reading of a name all come from that function.
template <class E>
using EnumName = std::string_view (*)(E);

// E's values in order: 0, 1, ... up to the first that `name` leaves without a name.
template <class E>
std::vector<E> enum_values(EnumName<E> name) {
  std::vector<E> values;
  for (std::size_t i = 0; !name(static_cast<E>(i)).empty(); ++i) values.push_back(static_cast<E>(i));
  return values;
}

// E's names in the order of its values.
template <class E>
std::vector<std::string_view> enum_names(EnumName<E> name) {
  std::vector<std::string_view> names;
  for (E value : enum_values(name)) names.push_back(name(value));
  return names;
}

// The value of E that `name` calls `text`, if there is one.
template <class E>
std::optional<E> enum_named(std::string_view text, EnumName<E> name) {
  for (E value : enum_values(name)) {
    if (name(value) == text) return value;
  }
  return std::nullopt;
}

// A value of E given by its name, as read_enum_index reads it.
template <class E>
E read_enum(const Value& value, EnumName<E> name) {
  return static_cast<E>(read_enum_index(value, enum_names(name)));
}

// What a field takes when its key is absent from an object, or when an array ends
// before its position.
enum class Absent {
  use_default,  // the record keeps its initial value (or `fill` is called)
  required,     // object: "missing field"; array: "invalid length {position}"
};

template <class T>
struct Field {
  std::string_view key;
  void (*read)(T& record, const Value& value);
  Absent in_object = Absent::use_default;
  Absent in_array = Absent::use_default;
  // A default computed only when needed (a fresh identifier); nullptr keeps the initial value.
  void (*fill)(T& record) = nullptr;
};

namespace detail {

std::string with_elements(std::string_view name, std::size_t count);
std::string elements_in_sequence(std::size_t count);

template <class T>
void fill_absent(T& record, const Field<T>& field) {
  if (field.fill != nullptr) field.fill(record);
}

// `offset` skips a tag at the start of an array; `variant` changes the too-long message.
template <class T>
T read_record_at(const Value& value, std::size_t offset, std::string_view name, std::span<const Field<T>> fields,
                 bool variant, T record) {
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) {
          fields[i].read(record, it.value());
          seen[i] = true;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      if (fields[i].in_object == Absent::required) fail_missing_field(fields[i].key);
      fill_absent(record, fields[i]);
    }
    return record;
  }
  if (value.is_array()) {
    const std::size_t given = value.size() - offset;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < given) {
        fields[i].read(record, value[offset + i]);
      } else if (fields[i].in_array == Absent::required) {
        fail_invalid_length(i, with_elements(name, fields.size()));
      } else {
        fill_absent(record, fields[i]);
      }
    }
    if (given > fields.size()) {
      fail_invalid_length(given,
                          variant ? elements_in_sequence(fields.size()) : std::string("fewer elements in array"));
    }
    return record;
  }
  fail_invalid_type(value, name);
}

}  // namespace detail

// A record given as an object (keys exact, unknown keys skipped, members read in the
// object's order, then absent fields checked in declared order) or as an array of the
// field values in declared order. `name` is the expectation of the wrong-type message
// and of the too-short message ("struct ServerEntry" -> "struct ServerEntry with 11 elements").
template <class T>
T read_record(const Value& value, std::string_view name, std::span<const Field<T>> fields, T initial = T{}) {
  return detail::read_record_at(value, 0, name, fields, false, std::move(initial));
}

// A record tagged by `tag_key` ("type"): an object holding the tag among its members, or
// an array whose first value is the tag. Tag errors come first; then read the fields with
// read_variant.
struct Tag {
  std::size_t index;    // into the tags given to read_tag
  const Value* record;  // the object or array the tag was read from
};

Tag read_tag(const Value& value, std::string_view name, std::span<const std::string_view> tags,
             std::string_view tag_key = "type");

// The variant's fields: from the tagged object (the tag member is skipped like any
// unknown key), or from the array values after the tag. `name` is, for example,
// "struct variant Trigger::Daily".
template <class T>
T read_variant(const Tag& tag, std::string_view name, std::span<const Field<T>> fields, T initial = T{}) {
  return detail::read_record_at(*tag.record, tag.record->is_array() ? 1 : 0, name, fields, true, std::move(initial));
}

}  // namespace varn::json
