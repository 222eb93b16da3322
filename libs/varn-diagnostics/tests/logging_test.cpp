#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "varn/diagnostics/logging.hpp"

using namespace varn::diagnostics;
using varn::diagnostics::testing::slurp;
using varn::diagnostics::testing::TempDir;
namespace fs = std::filesystem;

namespace {

varn::platform::EnvironmentLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(LogFormat, WritesOneLineWithTimeLevelTargetMessageAndFields) {
  varn::log::Event e{varn::log::Level::warn,
                     "varn_desktop::app",
                     "could not save settings",
                     {{"error", "disk full"}, {"bytes", "12"}}};
  auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(18) + std::chrono::minutes(4) +
            std::chrono::seconds(9) + std::chrono::microseconds(123456);
  EXPECT_EQ(format_log_line(e, at),
            "2026-03-01T18:04:09.123456Z  WARN varn_desktop::app: could not save settings error=\"disk full\" "
            "bytes=12\n");
}

TEST(LogFormat, EscapesLineBreaksAndControlCharactersSoNoValueForgesALine) {
  varn::log::Event e{varn::log::Level::info,
                     "varn_x",
                     "multi\nline",
                     {{"path", "a\n2026-01-01T00:00:00Z ERROR forged"},
                      {"ctl", std::string("x\x1b[31my\r", 8)},
                      {"q", "say \"hi\"\\"}}};
  auto line = format_log_line(e, std::chrono::system_clock::time_point{});
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_NE(line.find("multi\\nline"), std::string::npos);
  EXPECT_NE(line.find("path=\"a\\n2026-01-01T00:00:00Z ERROR forged\""), std::string::npos);
  EXPECT_NE(line.find("ctl=\"x\\x1b[31my\\r\""), std::string::npos);
  EXPECT_NE(line.find("q=\"say \\\"hi\\\"\\\\\""), std::string::npos);
}

TEST(LogFormat, EscapesC1ControlsLineSeparatorsAndBytesThatAreNotUtf8) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"next\xC2\x85line", "next\\u{85}line"},
      {"csi\xC2\x9B"
       "31m",
       "csi\\u{9b}31m"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a\\u{2028}b\\u{2029}c"},
      {"bad\xFF\xFE", "bad\\xff\\xfe"},
      {"cut\xE2\x80", "cut\\xe2\\x80"},
      {"overlong\xC0\xAF", "overlong\\xc0\\xaf"},
      {"surrogate\xED\xA0\x80", "surrogate\\xed\\xa0\\x80"},
      {"kept: \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0",
       "kept: \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    varn::log::Event e{varn::log::Level::warn, "varn_x", "echo " + c.value, {{"v", "x " + c.value}}};
    auto line = format_log_line(e, std::chrono::system_clock::time_point{});
    EXPECT_NE(line.find(": echo " + c.written + " v="), std::string::npos) << line;
    EXPECT_NE(line.find("v=\"x " + c.written + "\"\n"), std::string::npos) << line;
  }
}

TEST(Logging, WithoutADataFolderNothingIsSetUp) {
  EXPECT_EQ(init_logging(env_of({})), std::nullopt);
  EXPECT_EQ(varn::log::current_sink(), nullptr);
}

TEST(Logging, SetsUpTheFileOnceWritesFilteredEventsAndASecondCallKeepsTheFirstSetUp) {
  TempDir tmp;
  varn::log::info("varn_x", "before set-up");  // goes nowhere
  auto dir = init_logging(env_of({{"LOCALAPPDATA", tmp.path().string()}, {"APPDATA", "/nonexistent"}}));
  ASSERT_EQ(dir, tmp.path() / "VARN" / "logs");
  varn::log::debug("varn_desktop::app", "kept at debug");
  varn::log::info("hyper", "dropped by the default filter");
  auto again = init_logging(env_of({{"APPDATA", (tmp.path() / "other").string()}, {"VARN_LOG", "off"}}));
  EXPECT_EQ(again, tmp.path() / "other" / "VARN" / "logs");
  varn::log::warn("varn_desktop", "still the first file");

  auto text = slurp(*dir / "varn.log");
  EXPECT_EQ(text.find("before set-up"), std::string::npos);
  EXPECT_NE(text.find(" INFO varn_diagnostics::logging: VARN logging started version=0.1.0 directory="),
            std::string::npos);
  EXPECT_NE(text.find("kept at debug"), std::string::npos);
  EXPECT_EQ(text.find("dropped by the default filter"), std::string::npos);
  EXPECT_NE(text.find("still the first file"), std::string::npos);
  EXPECT_TRUE(fs::exists(*again / "varn.log"));
  EXPECT_EQ(fs::file_size(*again / "varn.log"), 0u);
}
