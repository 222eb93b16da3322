/*
 * Checks the JSON reader and writers in both directions: text goes through parse into a Value, and
 * Values go back to text through the dump and append functions. Several tests use nlohmann's own
 * parser and writer as the reference, so values, messages and bytes are compared with what the
 * library gives at run time. Others cover the depth and size limits, reading from a byte source,
 * refusing or replacing bytes that are not UTF-8, and the form of numbers. The tests share no
 * state, so they can run in any order.
 */
#include "varn/json/text.hpp"

#include "varn/platform/utf8.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace varn::json {
namespace {

TEST(JsonParse, RefusesAByteOrderMarkAndTrailingContentButAllowsTrailingWhiteSpace) {
  EXPECT_THROW(parse("\xEF\xBB\xBF{}"), ParseError);
  EXPECT_THROW(parse("{} x"), ParseError);
  EXPECT_THROW(parse("{}{}"), ParseError);
  EXPECT_THROW(parse(""), ParseError);
  EXPECT_EQ(parse("{}\r\n\t  "), Value::object());
  // That this throws is asserted above; the block looks only at the message, which counts the mark
  // itself as column 1.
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
  // The written order shows the position: a was seen before b, so its last value, 3, is written
  // first.
  EXPECT_EQ(dump_compact(v), R"({"a":3,"b":2})");
}

TEST(JsonParse, GivesTheSameValuesAndMessagesAsTheLibrarysOwnParser) {
  // The first two texts are valid and the other six fail in different ways. The two long integers
  // are the largest unsigned and the smallest signed 64-bit values, where a detour through double
  // would lose digits.
  const char* texts[] = {
      R"({"a":[1,-2,3.5,1e300,18446744073709551615,-9223372036854775808],"b":{"c":null,"d":true},"e":"x\u00e9"})",
      R"([[],{},[{}],""])",
      "[1,2,",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "nul",
      "\"\xff\"",
      "[1] [2]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::string expected_error;
    Value expected;
    try {
      expected = Value::parse(text);
    } catch (const nlohmann::json::exception& e) {
      expected_error = e.what();
      // The library's message starts with a bracketed prefix that ends in "] ", so skipping two
      // characters from the bracket leaves the bare message.
      expected_error = expected_error.substr(expected_error.find("] ") + 2);
    }
    try {
      Value got = parse(text);
      EXPECT_TRUE(expected_error.empty()) << expected_error;
      // Comparing the written text is stricter than comparing values, because the library treats 1
      // and 1.0 as equal.
      EXPECT_EQ(dump_compact(got), dump_compact(expected));
    } catch (const ParseError& e) {
      // If the library accepted the text, expected_error is empty, so a refusal by parse alone
      // fails here too.
      EXPECT_EQ(e.what(), expected_error);
    }
  }
}

TEST(JsonParse, RefusesNestingDeeperThanTheLimitBeforeBuildingIt) {
  struct Case {
    std::size_t depth;
    bool objects;
    bool accepted;
  };
  // For arrays and objects alike, 512 levels is the last depth accepted and 513 the first refused;
  // 52000 is far beyond the limit.
  const Case cases[] = {
      {512, false, true}, {513, false, false}, {512, true, true}, {513, true, false}, {52000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + (c.objects ? " objects" : " arrays"));
    std::string text;
    for (std::size_t i = 0; i < c.depth; ++i) text += c.objects ? "{\"k\":" : "[";
    text += "0";
    for (std::size_t i = 0; i < c.depth; ++i) text += c.objects ? "}" : "]";
    if (c.accepted) {
      Value v = parse(text);
      const Value* at = &v;
      // Goes one level inward each round, so after depth rounds the pointer stands on the
      // innermost 0.
      for (std::size_t i = 0; i < c.depth; ++i) at = c.objects ? &(*at)["k"] : &(*at)[0];
      EXPECT_EQ(*at, 0);
    } else {
      try {
        parse(text);
        // Without this, a text that was wrongly accepted would pass unnoticed, since the only
        // other check is in the catch block.
        ADD_FAILURE() << "accepted";
      } catch (const ParseError& e) {
        EXPECT_STREQ(e.what(), "nesting deeper than 512 levels");
      }
    }
  }
  ParseLimits shallow;
  // Only containers count as levels: [[1]] has two and fits, while the third bracket of [[[1]]]
  // goes over.
  shallow.max_depth = 2;
  EXPECT_NO_THROW(parse("[[1]]", shallow));
  EXPECT_THROW(parse("[[[1]]]", shallow), ParseError);
}

TEST(JsonParse, RefusesTextBeyondTheSizeLimit) {
  ParseLimits limits;
  limits.max_bytes = 10;
  // With its trailing space this text is exactly 10 bytes, so the limit itself is still allowed;
  // the text below has 11.
  EXPECT_EQ(parse("[1,2,3,4] ", limits), parse("[1,2,3,4]"));
  try {
    parse("[1,2,3,4,5]", limits);
    ADD_FAILURE() << "accepted";
  } catch (const ParseError& e) {
    EXPECT_STREQ(e.what(), "text longer than the limit of 10 bytes");
  }
}

// Text read a byte at a time from a source parses as the same text held whole, with the same
// messages, and the source is read no further than the limit.
TEST(JsonParse, TextFromASourceReadsAsTheSameTextHeldWhole) {
  class Source final : public varn::json::ByteSource {
   public:
    explicit Source(std::string text) : text_(std::move(text)) {}
    // The cast keeps bytes from 0x80 up positive: 0xff is returned as 255, where a signed char
    // would give -1 and look like the end.
    int next() override { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_++]) : -1; }
    std::size_t read() const { return at_; }

   private:
    std::string text_;
    std::size_t at_ = 0;
  };
  varn::json::ParseLimits limits;
  // Small limits let short texts cross them: the text with café is 22 bytes and the one with
  // sixteen digits 24, both over 16, and [[[[]]]] opens four levels where three are allowed.
  limits.max_bytes = 16;
  limits.max_depth = 3;
  const char* texts[] = {R"({"a":[1,"café",null]})",    "{}\r\n\t ",  "\xEF\xBB\xBF{}", "{} x", "", "[[[[]]]]",
                         R"({"x":"0123456789abcdef"})", "\"caf\xe9\""};
  for (const std::string text : texts) {
    SCOPED_TRACE(text);
    std::string whole, sourced;
    Value from_whole, from_source;
    try {
      from_whole = parse(text, limits);
    } catch (const ParseError& e) {
      whole = e.what();
    }
    Source source(text);
    try {
      from_source = parse(source, limits);
    } catch (const ParseError& e) {
      sourced = e.what();
    }
    // An empty message stands for success, so this also checks that both forms accept the same
    // texts. After a refusal both values are still null and compare equal.
    EXPECT_EQ(sourced, whole);
    EXPECT_EQ(from_source, from_whole);
    // The one extra byte is what tells a text of exactly 16 bytes from a longer one.
    EXPECT_LE(source.read(), limits.max_bytes + 1);
  }
}

// 200,000 keys took minutes when every insert searched the member list.
TEST(JsonParse, ReadsAnObjectWithManyKeysInOrderKeepingRepeatedKeysInTheirFirstPlace) {
  const std::size_t n = 200000;
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeats a key near the start and the last key, so the size must stay n and neither may move to
  // the end.
  text += "\"k5\":\"again\",\"k199999\":-1}";
  Value v = parse(text);
  ASSERT_EQ(v.size(), n);
  std::size_t i = 0;
  // ASSERT stops at the first key out of place instead of reporting up to 200,000 of them.
  for (auto it = v.begin(); it != v.end(); ++it, ++i) ASSERT_EQ(it.key(), "k" + std::to_string(i));
  EXPECT_EQ(v["k5"], "again");
  EXPECT_EQ(v["k199999"], -1);
  EXPECT_EQ(v["k6"], 6);
  // The same in a small object, below the size where an index is kept.
  EXPECT_EQ(dump_compact(parse(R"({"b":1,"a":2,"b":3})")), R"({"b":3,"a":2})");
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
  // 0xc3 opens a two-byte sequence that never gets its second byte; keys are checked as well as
  // values.
  key[std::string("\xc3")] = 1;
  EXPECT_THROW(dump_compact(key), WriteError);
}

TEST(JsonWrite, TheLossyFormReplacesWhatIsNotUtf8AndKeepsEverythingElse) {
  Value v = Value::object();
  v["id"] = 7;
  // The literal is split because a hex escape takes every hex digit that follows, so the b would
  // otherwise become part of \xff.
  v[std::string("k\xc3")] = Value::array({std::string("a\xff"
                                                      "b"),
                                          1.0, "\xc3\xa9"});
  EXPECT_EQ(dump_compact_lossy(v),
            "{\"id\":7,\"k\xEF\xBF\xBD\":[\"a\xEF\xBF\xBD"
            "b\",1.0,\"\xc3\xa9\"]}");
  Value fine = parse(R"({"a":[1,{"b":"c"}]})");
  EXPECT_EQ(dump_compact_lossy(fine), dump_compact(fine));
}

TEST(JsonWrite, AStringWrittenOnItsOwnHasTheLibrarysBytesOrIsRefusedWhereItIsNotUtf8) {
  // nlohmann's own writer is the reference: every single byte, sequences on the edges of
  // UTF-8 (overlong, surrogate, past U+10FFFF, cut short), and many random byte strings.
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "a\"b\\c/d",
                                    "\x7f",
                                    "\xc3\xa9",
                                    "\xe2\x82\xac",
                                    "\xf0\x9f\x98\x80",
                                    "\xc0\xaf",
                                    "\xc1\xbf",
                                    "\xe0\x80\xaf",
                                    "\xe0\xa0\x80",
                                    "\xed\x9f\xbf",
                                    "\xed\xa0\x80",
                                    "\xf0\x8f\xbf\xbf",
                                    "\xf4\x8f\xbf\xbf",
                                    "\xf4\x90\x80\x80",
                                    "\xf5\x80\x80\x80",
                                    "\xe2\x82",
                                    "x\xf0\x9f\x98",
                                    "\x80",
                                    "\xbf\xc3\xa9"};
  // Adds every one-byte string, the zero byte included; those from 0x80 up are not UTF-8 on their
  // own.
  for (int c = 0; c < 256; ++c) texts.emplace_back(1, static_cast<char>(c));
  // The fixed seed gives the same strings in every run, so a failure can be repeated.
  std::mt19937 random(18);
  // Mixes characters that need escapes with lead and continuation bytes, so that random strings of
  // 0 to 7 bytes often come close to valid sequences.
  const char pieces[] = {'a',    '"',    '\\',   '\n',   '\x01', '\x1f', '\x7f', '\x80',
                         '\xbf', '\xc3', '\xa9', '\xe0', '\xed', '\xf0', '\xf4', '\xff'};
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 8, ' ');
    for (char& c : text) c = pieces[random() % sizeof pieces];
    texts.push_back(text);
  }
  for (const auto& text : texts) {
    std::string expected;
    bool refused = false;
    try {
      // No indentation, non-ASCII bytes left unescaped, and an exception for anything that is not
      // UTF-8.
      expected = Value(text).dump(-1, ' ', false, Value::error_handler_t::strict);
    } catch (const nlohmann::json::type_error&) {
      refused = true;
    }
    EXPECT_EQ(platform::is_valid_utf8(text), !refused) << testing::PrintToString(text);
    EXPECT_EQ(dump_compact_lossy(Value(text)), Value(text).dump(-1, ' ', false, Value::error_handler_t::replace))
        << testing::PrintToString(text);
    // Starting with a bracket shows that append_string adds to the string and does not replace it:
    // the text plain must give ["plain".
    std::string got = "[";
    try {
      append_string(got, text);
      EXPECT_FALSE(refused) << testing::PrintToString(text) << " was written as " << got;
      EXPECT_EQ(got, "[" + expected) << testing::PrintToString(text);
    } catch (const WriteError&) {
      EXPECT_TRUE(refused) << testing::PrintToString(text) << " was refused";
    }
  }
}

TEST(JsonWrite, AppendingWritesAfterWhatIsThereWithTheBytesOfTheCompactForm) {
  const Value value = parse(
      R"({"a":[1,-2,3.5,18446744073709551615,-9223372036854775808,true,false,null],"b":"x\u00e9\n"})");
  std::string out = "{\"event\":\"e\",\"payload\":";
  append_compact(out, value);
  // The appenders put no separator between values, so the two numbers end up side by side as
  // 18446744073709551615-42.
  append_integer(out, std::uint64_t{18446744073709551615u});
  append_integer(out, std::int64_t{-42});
  EXPECT_EQ(out, "{\"event\":\"e\",\"payload\":" + dump_compact(value) + "18446744073709551615-42");
}

TEST(JsonText, TakesWhatTheWritersMadeAsItIsAndMakesAnyOtherTextUtf8OnOneLine) {
  const Value value{{"text", "one\ntwo\r\u2028"}, {"n", 1}};
  EXPECT_EQ(Text::written(dump_compact(value)).str(), dump_compact(value));
  EXPECT_EQ(Text().str(), "null");
  struct Case {
    std::string text;
    std::string checked;
  };
  // Each line break byte outside an escape becomes one space: the \r\n before " 2" turns into two,
  // which makes three with the space already there. An escaped \n inside a string is two ordinary
  // characters and stays.
  const Case cases[] = {
      {R"({"a":[1,"\n"]})", R"({"a":[1,"\n"]})"},
      {"\"a \xff b\"", "\"a \xef\xbf\xbd b\""},
      // Line breaks between tokens: the same value on one line.
      {"{\n  \"a\": [1,\r\n 2]\n}", "{   \"a\": [1,   2] }"},
      {"not json\n", "not json "},
  };
  for (const auto& c : cases) {
    const Text text = Text::checked(c.text);
    EXPECT_EQ(text.str(), c.checked) << c.text;
    // Only the cases that start with a brace are parsed, since "not json" would throw.
    if (c.text.front() == '{') {
      EXPECT_EQ(parse(text), parse(c.text)) << c.text;
    }
  }
}

TEST(JsonNumbers, FloatsUseTheShortestFormThatReadsBackAndIntegralOnesCarryAPoint) {
  struct Case {
    Value value;
    const char* text;
  };
  // The width matters: 0.1f is written as 0.1, but widened to double first it would need many more
  // digits. JSON has no NaN or infinity, so these become null.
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
  // Takes in the largest, smallest normal and smallest subnormal doubles. 9007199254740993 is 2^53
  // + 1, which a double cannot hold, so the sample is really the neighbour it rounds to.
  const double samples[] = {0.1,
                            1.0 / 3.0,
                            2.0 / 3.0,
                            123456.789,
                            1e-10,
                            9007199254740993.0,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::denorm_min(),
                            4096.0};
  for (double d : samples) {
    Value back = parse(dump_compact(f64(d)));
    EXPECT_EQ(back.get<double>(), d) << dump_compact(f64(d));
  }
  const float floats[] = {0.1f, 1.0f / 3.0f, 99.99f, 1e-30f, std::numeric_limits<float>::max()};
  for (float f : floats) {
    Value back = parse(dump_compact(f32(f)));
    // The text is only as long as a float needs, so the double read from it may differ from f
    // until it is narrowed again.
    EXPECT_EQ(static_cast<float>(back.get<double>()), f) << dump_compact(f32(f));
  }
}

}  // namespace
}  // namespace varn::json
