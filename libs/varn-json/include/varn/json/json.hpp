// varn::json: the JSON conventions every VARN record follows.
//
// Values are nlohmann::ordered_json (`Value`), so objects keep the order in which
// members were added: build a record's object member by member in declared order.
//
// Text
//   parse(text)            strict: refuses a UTF-8 byte-order mark and anything but
//                          spaces, tabs and line breaks after the value; throws ParseError.
//                          A key repeated in one object keeps its last value.
//                          Nesting deeper than 512 levels is refused; parse(text, limits)
//                          also takes a size limit (requests from outside).
//   dump_pretty(value)     2-space indentation, ": " between key and value, {} and [] when
//                          empty, no trailing newline (the settings file layout).
//   dump_compact(value)    no spaces, no line breaks (command results, events).
//   Both write non-ASCII as UTF-8, control characters as \u00xx, and throw WriteError on a
//   string that is not valid UTF-8. Never call Value::dump() yourself: it prints floats
//   its own way.
//   Text                   compact text of one value, valid UTF-8 on one line, carried to
//                          where it is written into a line or batch unread and unchecked:
//                          Text::written takes what the writers made, Text::checked makes
//                          any other text so.
//
// Numbers
//   Integers are written in decimal. Floating-point values are written in the shortest
//   form that reads back as the same value; an integral float always carries ".0"
//   (1.0 -> "1.0", 1e22 -> "1e+22"); non-finite values are written as null.
//   f64(d) / f32(f) make the Value to store: f32 keeps the float's own shortest form,
//   so f32(0.1f) is written "0.1", not "0.10000000149011612".
//
// Reading (read.hpp) -- every reader throws ReadError whose what() is one of five forms:
//   missing field `{key}`
//   invalid type: {found}, expected {expecting}
//   invalid value: {found}, expected {expecting}
//   invalid length {count}, expected {expecting}
//   unknown variant `{name}`, expected {names}
//   {found} is describe(value): null, boolean `true`, integer `-1`, floating point `4.0`,
//   string "x", sequence, map.
//
//   read_bool(v)                      "a boolean"
//   read_string(v[, expecting])       "a string" (pass "path string" for paths)
//   read_integer<std::uint32_t>(v)    exact widths: only whole numbers written without
//                                     fraction or exponent; out of range -> invalid value;
//                                     a fraction, exponent or non-number -> invalid type;
//                                     expecting "u8".."u64", "i8".."i64"
//   read_clamped<T>(v, lo, hi)        any whole number brought into [lo, hi] (a hand-edited
//                                     file's numbers); a fraction, exponent or non-number
//                                     -> invalid type, as read_integer
//   read_f64(v), read_f32(v)          any JSON number; expecting "f64"/"f32"
//   read_optional(v, reader)          null -> std::nullopt, otherwise reader(v)
//   read_list(v, reader)              a JSON array ("a sequence"), elements in order
//   read_enum(v, name)                a name as a string, or {"name": null}; `name` is E's
//                                     one name function (see EnumName in read.hpp)
//   read_record<T>(v, "struct T", fields[, initial])
//                                     an object or an array of the fields in declared
//                                     order (see Field below)
//   read_tag(v, "internally tagged enum Trigger", tags) then read_variant<T>(tag, ...)
//                                     records tagged by a "type" key, or arrays whose
//                                     first value is the tag
//
// Example:
//   struct Policy { Interval interval = Interval::off; std::uint64_t keep = 10;
//                   std::optional<std::uint64_t> last; };
//   std::string_view interval_name(Interval interval) {
//     switch (interval) {
//       case Interval::off: return "off";
//       case Interval::every_six_hours: return "everySixHours";
//       ...
//     }
//     return {};
//   }
//   const json::Field<Policy> kPolicyFields[] = {
//     {"interval", [](Policy& p, const json::Value& v) {
//        p.interval = json::read_enum(v, interval_name); }},
//     {"keepAutomatic", [](Policy& p, const json::Value& v) {
//        p.keep = json::read_integer<std::uint64_t>(v); }},
//     {"lastAutomaticMs", [](Policy& p, const json::Value& v) {
//        p.last = json::read_optional(v, json::read_integer<std::uint64_t>); },
//      json::Absent::use_default, json::Absent::required},
//   };
//   Policy p = json::read_record<Policy>(value, "struct BackupPolicy", kPolicyFields);
#pragma once

#include "varn/json/read.hpp"
#include "varn/json/text.hpp"
