#include "varn/json/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varn::json {
namespace {

TEST(JsonParse, RefusesAByteOrderMarkAndTrailingContentButAllowsTrailingWhiteSpace) {
  EXPECT_THROW(parse("\xEF\xBB\xBF{}"), ParseError);
  EXPECT_THROW(parse("{} x"), ParseError);
  EXPECT_THROW(parse("{}{}"), ParseError);
  EXPECT_THROW(parse(""), ParseError);
  EXPECT_EQ(parse("{}\r\n\t  "), Value::object());
  try {
    parse("\xEF\xBB\xBF{}");
  } catch (const ParseError& e) {
    EXPECT_STREQ(e.what(), "unexpected byte order mark at line 1, column 1");
  }
  try {
    parse("{} x");
  } catch (const ParseError& e) {
    // The library's own prefix is not part of the message.
    EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
  }
}

TEST(JsonParse, KeepsTheLastValueOfARepeatedKeyAndTheFirstPosition) {
  Value v = parse(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(v["a"], 3);
  EXPECT_EQ(dump_compact(v), R"({"a":3,"b":2})");
}

TEST(JsonWrite, PrettyFormUsesTwoSpacesAndWritesEmptyContainersInline) {
  Value v = Value::object();
  v["version"] = 2;
  v["app"] = Value::object();
  v["app"]["name"] = "é\n\x01";
  v["app"]["list"] = Value::array({1, Value::array(), Value::object()});
  v["servers"] = Value::array();
  EXPECT_EQ(dump_pretty(v),
            "{\n"
            "  \"version\": 2,\n"
            "  \"app\": {\n"
            "    \"name\": \"é\\n\\u0001\",\n"
            "    \"list\": [\n"
            "      1,\n"
            "      [],\n"
            "      {}\n"
            "    ]\n"
            "  },\n"
            "  \"servers\": []\n"
            "}");
  EXPECT_EQ(dump_compact(v), "{\"version\":2,\"app\":{\"name\":\"é\\n\\u0001\",\"list\":[1,[],{}]},\"servers\":[]}");
  EXPECT_EQ(dump_pretty(Value::object()), "{}");
  EXPECT_EQ(dump_compact(Value("\x1f")), "\"\\u001f\"");
}

TEST(JsonWrite, RefusesAStringThatIsNotUtf8) {
  Value v = Value::object();
  v["path"] = std::string("a\xff");
  EXPECT_THROW(dump_pretty(v), WriteError);
  Value key = Value::object();
  key[std::string("\xc3")] = 1;
  EXPECT_THROW(dump_compact(key), WriteError);
}

TEST(JsonNumbers, FloatsUseTheShortestFormThatReadsBackAndIntegralOnesCarryAPoint) {
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {f64(0.1), "0.1"},
      {f64(1.0), "1.0"},
      {f64(-2.0), "-2.0"},
      {f64(100.0), "100.0"},
      {f64(0.0), "0.0"},
      {f64(1.5e300), "1.5e+300"},
      {f64(1e22), "1e+22"},
      {f64(5e-324), "5e-324"},
      {f64(0.30000000000000004), "0.30000000000000004"},
      {f64(std::nan("")), "null"},
      {f64(std::numeric_limits<double>::infinity()), "null"},
      {f64(-std::numeric_limits<double>::infinity()), "null"},
      {f32(0.1f), "0.1"},
      {f32(12.5f), "12.5"},
      {f32(3.0f), "3.0"},
      {f32(1.0f / 3.0f), "0.33333334"},
      {f32(std::numeric_limits<float>::quiet_NaN()), "null"},
      {Value(std::nan("")), "null"},
      {Value(42), "42"},
      {Value(-7), "-7"},
      {Value(18446744073709551615ull), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_compact(c.value), c.text);
  }
}

TEST(JsonNumbers, EveryWrittenDoubleReadsBackAsTheSameValue) {
  const double samples[] = {0.1, 1.0 / 3.0, 2.0 / 3.0, 123456.789, 1e-10, 9007199254740993.0,
                            std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::denorm_min(), 4096.0};
  for (double d : samples) {
    Value back = parse(dump_compact(f64(d)));
    EXPECT_EQ(back.get<double>(), d) << dump_compact(f64(d));
  }
  const float floats[] = {0.1f, 1.0f / 3.0f, 99.99f, 1e-30f, std::numeric_limits<float>::max()};
  for (float f : floats) {
    Value back = parse(dump_compact(f32(f)));
    EXPECT_EQ(static_cast<float>(back.get<double>()), f) << dump_compact(f32(f));
  }
}

}  // namespace
}  // namespace varn::json
