/*
 * Checks the readers by parsing short JSON texts and comparing the values read, or the exact
 * wording of the error. Two small field tables, for a plain record and for a tagged one, drive the
 * record readers in both the object and the array form. Most faults sit in tables of cases, each
 * run through a helper that turns a ReadError into a string, so success and failure are compared
 * in the same way. Integer widths, clamping and enumeration names have tests of their own.
 */
#include "varn/json/read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varn::json {
namespace {

// The message of the ReadError `read` throws, or "ok".
std::string message_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const ReadError& e) {
    return e.what();
  }
  return "ok";
}

enum class Colour { red, green, blue };

// The switch has no default, so compilers that check for it can warn when an enumerator is added
// without a name. Values outside the enumerators get an empty name.
std::string_view colour_name(Colour colour) {
  switch (colour) {
    case Colour::red:
      return "red";
    case Colour::green:
      return "green";
    case Colour::blue:
      return "blue";
  }
  return {};
}

// A record with every kind of field: required, defaulted, optional, computed default.
struct Sample {
  std::string id;
  std::string name;
  // Empty when the field is missing or null; a present 0 is kept as 0, which the first record test
  // checks.
  std::optional<std::uint32_t> size;
  std::vector<std::string> tags;
  Colour colour = Colour::red;
  std::uint64_t stamp = 0;
};

// The order of the entries is the order of elements in the array form, and decides which missing
// field is named first. In each entry the first Absent covers a key missing from an object and the
// second an array that ends too soon, so `size` may be left out of an object but not cut from an
// array. The last function of `id` fills in a computed default.
const Field<Sample> kSampleFields[] = {
    {"id", [](Sample& s, const Value& v) { s.id = read_string(v); }, Absent::use_default, Absent::use_default,
     [](Sample& s) { s.id = "fresh"; }},
    {"name", [](Sample& s, const Value& v) { s.name = read_string(v); }, Absent::required, Absent::required},
    {"size", [](Sample& s, const Value& v) { s.size = read_optional(v, read_integer<std::uint32_t>); },
     Absent::use_default, Absent::required},
    {"tags", [](Sample& s, const Value& v) { s.tags = read_list(v, [](const Value& e) { return read_string(e); }); }},
    {"colour", [](Sample& s, const Value& v) { s.colour = read_enum(v, colour_name); }},
    {"stamp", [](Sample& s, const Value& v) { s.stamp = read_integer<std::uint64_t>(v); }, Absent::required,
     Absent::required},
};

Sample read_sample(const Value& v) { return read_record<Sample>(v, "struct Sample", kSampleFields); }

TEST(JsonRecord, ReadsTheObjectFormWithDefaultsAndSkipsUnknownKeys) {
  // "Name" does not count as `name`, because keys match by exact case; it is skipped as unknown,
  // even though a number would not fit the string field. `id` is absent, so its default function
  // supplies "fresh".
  Sample s = read_sample(parse(R"({"Name": 1, "stamp": 7, "name": "n", "extra": {"deep": [1]}})"));
  EXPECT_EQ(s.id, "fresh");
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.size, std::nullopt);
  EXPECT_TRUE(s.tags.empty());
  EXPECT_EQ(s.colour, Colour::red);
  EXPECT_EQ(s.stamp, 7u);

  // Values that are present but empty or zero must stay: `id` is "" and not "fresh", and `size` is
  // 0 and not empty. The colour is given as a single-key object with null, the other accepted form
  // of an enumeration, and the stamp is the largest 64-bit number.
  Sample full = read_sample(parse(R"({"id": "", "name": "n", "size": 0, "tags": ["a", "b"],
                                      "colour": {"blue": null}, "stamp": 18446744073709551615})"));
  EXPECT_EQ(full.id, "");
  EXPECT_EQ(full.size, 0u);
  EXPECT_EQ(full.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full.colour, Colour::blue);
  EXPECT_EQ(full.stamp, UINT64_MAX);
}

TEST(JsonRecord, ReadsTheArrayFormInDeclaredOrder) {
  // Six elements for six fields, matched by position alone; "x" takes the place of the computed
  // default for `id`.
  Sample s = read_sample(parse(R"(["x", "n", 5, ["t"], "green", 9])"));
  EXPECT_EQ(s.id, "x");
  EXPECT_EQ(s.size, 5u);
  EXPECT_EQ(s.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(s.colour, Colour::green);
  EXPECT_EQ(s.stamp, 9u);
}

TEST(JsonRecord, ReportsEachFaultWithItsMessageForm) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Conversion faults are met in the order of the text, not of the table: with "size" written
  // before "name", the bad size is reported although `name` is declared earlier. The stamp one
  // above the 64-bit maximum is parsed as a floating-point number, so it fails by its kind and not
  // by its range. For short arrays the length given is the first position that has no array
  // default: [] gives 1 because `id` has one, and three elements give 5 because `tags` and
  // `colour` have one too.
  const Case cases[] = {
      // Shape.
      {"5", "invalid type: integer `5`, expected struct Sample"},
      {"null", "invalid type: null, expected struct Sample"},
      {R"("s")", R"(invalid type: string "s", expected struct Sample)"},
      // Missing fields: the first in declared order is named.
      {"{}", "missing field `name`"},
      {R"({"name": "n"})", "missing field `stamp`"},
      // A conversion failure met first in the object beats a later missing field.
      {R"({"stamp": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"size": "1", "name": 2})", R"(invalid type: string "1", expected u32)"},
      // Null only for optional fields.
      {R"({"name": null, "stamp": 1})", "invalid type: null, expected a string"},
      {R"({"name": "n", "stamp": 1, "tags": null})", "invalid type: null, expected a sequence"},
      {R"({"name": "n", "stamp": 1, "tags": [1]})", "invalid type: integer `1`, expected a string"},
      // Integer widths.
      {R"({"name": "n", "stamp": 1, "size": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name": "n", "stamp": 1, "size": 4096.0})", "invalid type: floating point `4096.0`, expected u32"},
      {R"({"name": "n", "stamp": 1, "size": 1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"name": "n", "stamp": 18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"name": "n", "stamp": true})", "invalid type: boolean `true`, expected u64"},
      // Enumerations.
      {R"({"name": "n", "stamp": 1, "colour": "Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {R"({"name": "n", "stamp": 1, "colour": {}})", "invalid value: map, expected map with a single key"},
      {R"({"name": "n", "stamp": 1, "colour": {"red": null, "blue": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"name": "n", "stamp": 1, "colour": {"red": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"name": "n", "stamp": 1, "colour": {"pink": 1}})",
       "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
      {R"({"name": "n", "stamp": 1, "colour": []})", "invalid type: sequence, expected string or map"},
      // Array lengths: short arrays name the first position without an array default.
      {R"([])", "invalid length 1, expected struct Sample with 6 elements"},
      {R"(["x"])", "invalid length 1, expected struct Sample with 6 elements"},
      {R"(["x", "n"])", "invalid length 2, expected struct Sample with 6 elements"},
      {R"(["x", "n", null])", "invalid length 5, expected struct Sample with 6 elements"},
      {R"(["x", "n", null, [], "red", 1, 0])", "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // The JSON is streamed into the failure output, so a failing row can be found in the table.
    EXPECT_EQ(message_of([&] { read_sample(parse(c.json)); }), c.message) << c.json;
  }
}

TEST(JsonIntegers, AcceptOnlyWholeNumbersWithinTheirWidth) {
  struct Case {
    const char* json;
    std::function<void(const Value&)> read;
    const char* message;
  };
  // The value read is dropped, as this table only asks whether the read succeeds. The type names
  // in the messages come from the width asked for.
  auto u8 = [](const Value& v) { read_integer<std::uint8_t>(v); };
  auto u16 = [](const Value& v) { read_integer<std::uint16_t>(v); };
  auto i32 = [](const Value& v) { read_integer<std::int32_t>(v); };
  auto i64 = [](const Value& v) { read_integer<std::int64_t>(v); };
  // Each limit is paired with its neighbour, such as 255 and 256 for u8. -0 is an integer with the
  // value 0, so even an unsigned type takes it, while 1.0 is refused though it is whole, because
  // it is written as a floating-point number.
  const Case cases[] = {
      {"255", u8, "ok"},
      {"256", u8, "invalid value: integer `256`, expected u8"},
      {"65535", u16, "ok"},
      {"-1", u16, "invalid value: integer `-1`, expected u16"},
      {"-2147483648", i32, "ok"},
      {"2147483648", i32, "invalid value: integer `2147483648`, expected i32"},
      {"-9223372036854775808", i64, "ok"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"-0", u8, "ok"},
      {"1.0", i64, "invalid type: floating point `1.0`, expected i64"},
      {R"("5")", u8, R"(invalid type: string "5", expected u8)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { c.read(parse(c.json)); }), c.message) << c.json;
  }
  EXPECT_EQ(read_integer<std::int32_t>(parse("-5")), -5);
  EXPECT_EQ(read_f64(parse("3")), 3.0);
  // 0.1 is parsed as a double and then narrowed, and must give the same float as the literal.
  EXPECT_EQ(read_f32(parse("0.1")), 0.1f);
  EXPECT_EQ(message_of([] { read_f64(parse("null")); }), "invalid type: null, expected f64");
}

TEST(JsonIntegers, ClampedReadsBringAnyWholeNumberIntoTheRangeAndRefuseOtherKinds) {
  struct Case {
    const char* json;
    std::uint64_t lo, hi, read;
  };
  // The two ends of the 64-bit ranges matter most. -9223372036854775808 must become the lower
  // bound 0; converted to unsigned first, it would be 9223372036854775808 and lie inside the
  // range.
  const Case cases[] = {
      {"-5", 1, 100, 1},
      {"0", 1, 100, 1},
      {"1", 1, 100, 1},
      {"57", 1, 100, 57},
      {"100", 1, 100, 100},
      {"101", 1, 100, 100},
      {"-9223372036854775808", 0, 18446744073709551615u, 0},
      {"18446744073709551615", 0, 18446744073709551615u, 18446744073709551615u},
      {"18446744073709551615", 0, 23, 23},
  };
  for (const auto& c : cases) EXPECT_EQ(read_clamped<std::uint64_t>(parse(c.json), c.lo, c.hi), c.read) << c.json;
  // The number is one above what 32 bits hold, so it has to be clamped before it is narrowed;
  // narrowing first would give 0 and then the lower bound 512.
  EXPECT_EQ(read_clamped<std::uint32_t>(parse("4294967296"), 512, 4294967295u), 4294967295u);
  EXPECT_EQ(read_clamped<std::int32_t>(parse("-7"), -3, 3), -3);
  // Clamping forgives size but not kind: 4096.0 and 1e3 are whole numbers written in
  // floating-point form, and are refused with the name of the target type.
  EXPECT_EQ(message_of([] { read_clamped<std::uint32_t>(parse("4096.0"), 0, 10); }),
            "invalid type: floating point `4096.0`, expected u32");
  EXPECT_EQ(message_of([] { read_clamped<std::uint64_t>(parse("1e3"), 0, 10); }),
            "invalid type: floating point `1000.0`, expected u64");
  EXPECT_EQ(message_of([] { read_clamped<std::uint32_t>(parse(R"("5")"), 0, 10); }),
            R"(invalid type: string "5", expected u32)");
  EXPECT_EQ(message_of([] { read_clamped<std::uint32_t>(parse("null"), 0, 10); }), "invalid type: null, expected u32");
}

// A tagged record: {"type": "line", "width": 2} or ["line", 2]; "dot" has no fields.
struct Line {
  std::uint32_t width = 0;
  std::uint32_t depth = 0;
};
// Neither field has a default in either form, so `depth` missing from an object and an array that
// is too short are both errors. The tag is not listed, since read_tag deals with it.
const Field<Line> kLineFields[] = {
    {"width", [](Line& l, const Value& v) { l.width = read_integer<std::uint32_t>(v); }, Absent::required,
     Absent::required},
    {"depth", [](Line& l, const Value& v) { l.depth = read_integer<std::uint32_t>(v); }, Absent::required,
     Absent::required},
};
struct Dot {};
// The positions here are the indexes that read_tag returns; read_shape relies on "line" being 0.
constexpr std::string_view kShapeTags[] = {"line", "dot"};

// Reads in two steps: the tag picks the variant, then read_variant reads the fields from the same
// value through the Tag. `v` therefore has to stay alive for both steps.
std::string read_shape(const Value& v) {
  Tag tag = read_tag(v, "internally tagged enum Shape", kShapeTags);
  if (tag.index == 0) {
    Line l = read_variant<Line>(tag, "struct variant Shape::Line", kLineFields);
    return "line " + std::to_string(l.width) + " " + std::to_string(l.depth);
  }
  // The empty field list leaves nothing to fill, but the call still matters: it is what refuses
  // ["dot", 1].
  read_variant<Dot>(tag, "struct variant Shape::Dot", {});
  return "dot";
}

TEST(JsonTagged, ReadsObjectAndArrayFormsAndReportsTagAndLengthFaults) {
  struct Case {
    const char* json;
    const char* result;
  };
  // The tag may stand anywhere in an object but must come first in an array. Lengths in the
  // messages leave the tag out, so ["line"] has length 0 and ["line", 1, 2, 3] has length 3
  // against 2 expected. An extra key in an object is ignored, as with the width of a dot, whereas
  // an extra array element is an error.
  const Case cases[] = {
      {R"({"depth": 3, "type": "line", "width": 2, "other": 1})", "line 2 3"},
      {R"(["line", 2, 3])", "line 2 3"},
      {R"({"type": "dot", "width": 2})", "dot"},
      {R"(["dot"])", "dot"},
      {R"({"width": 2})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type": "Line"})", "unknown variant `Line`, expected `line` or `dot`"},
      {R"("line")", R"(invalid type: string "line", expected internally tagged enum Shape)"},
      {R"({"type": "line", "width": 1})", "missing field `depth`"},
      {R"(["line"])", "invalid length 0, expected struct variant Shape::Line with 2 elements"},
      {R"(["line", 1])", "invalid length 1, expected struct variant Shape::Line with 2 elements"},
      {R"(["line", 1, 2, 3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["dot", 1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // The result and the error message share one string, so a row that throws unexpectedly shows
      // its message in the comparison.
      got = read_shape(parse(c.json));
    } catch (const ReadError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.json;
  }
}

TEST(JsonNames, ListsOneTwoOrManyNames) {
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"a", "b"};
  EXPECT_EQ(one_of(one), "`a`");
  EXPECT_EQ(one_of(two), "`a` or `b`");
  // Three names switch to the list form, in the order of the enumerators.
  EXPECT_EQ(one_of(enum_names(colour_name)), "one of `red`, `green`, `blue`");
}

TEST(JsonNames, ListsAndFindsTheValuesTheNameFunctionNames) {
  EXPECT_EQ(enum_values(colour_name), (std::vector<Colour>{Colour::red, Colour::green, Colour::blue}));
  EXPECT_EQ(enum_named("green", colour_name), Colour::green);
  EXPECT_EQ(enum_named("Green", colour_name), std::nullopt);
  // colour_name returns an empty name for values outside the enumerators, so looking up an empty
  // name must find nothing and not such a value.
  EXPECT_EQ(enum_named("", colour_name), std::nullopt);
}

}  // namespace
}  // namespace varn::json
