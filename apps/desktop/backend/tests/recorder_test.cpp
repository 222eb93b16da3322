/*
 * Checks how an error becomes one line of text, kept in the state's list of recent errors and sent
 * to the log. The formatter builds the line, and record_error logs it as a warning, stores it
 * behind a UTC time stamp and hands the error back unchanged. The list holds the newest fifty with
 * the latest first, and it is filled even when the log sink lets nothing through. Overlong
 * technical text is shortened in the line, not in the error.
 */
#include <gtest/gtest.h>

#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/wording.hpp"
#include "test_support.hpp"
#include "varn/log/log.hpp"

using namespace varn::desktop;

namespace {

// A technical text of nullopt leaves the field unset, while an empty string sets it; the line
// format tells the two apart.
VarnError damaged(bool with_server, std::optional<std::string> technical) {
  auto e = make_error(ErrorKind::corrupt, ErrorComponent::files, "write file");
  if (with_server) e.server_id = "abc";
  if (technical) e.set_technical_text(*technical);
  return e;
}

}  // namespace

TEST(ErrorRecorder, LineFormatWithAndWithoutServerAndTechnicalText) {
  EXPECT_EQ(format_error_log_line(damaged(true, "x")),
            "[files] write file failed: server=abc That file is damaged | x");
  EXPECT_EQ(format_error_log_line(damaged(false, std::nullopt)), "[files] write file failed: That file is damaged");
  // An empty technical text still counts as present, so the separator and its trailing blank stay
  // in the line.
  EXPECT_EQ(format_error_log_line(damaged(false, "")), "[files] write file failed: That file is damaged | ");
  EXPECT_EQ(format_error_log_line(no_server_error()), "[app] use server failed: No server is open");
}

TEST(ErrorRecorder, TimeStampCutsTheFractionAndClampsBeforeTheEpoch) {
  using namespace std::chrono;
  varn::platform::ManualClock clock;
  // With 999 ms past midnight, rounding would give 00:00:01; cutting the fraction keeps 00:00:00.
  clock.set(sys_days{year{2026} / 1 / 1} + milliseconds(999));
  EXPECT_EQ(format_utc_timestamp(clock), "2026-01-01T00:00:00Z");
  clock.set(sys_days{year{2026} / 3 / 1} + hours(18) + minutes(4) + seconds(9));
  EXPECT_EQ(format_utc_timestamp(clock), "2026-03-01T18:04:09Z");
  // Five hours before the epoch would be 19:00 on 31 December 1969; the stamp stops at zero
  // instead.
  clock.set(system_clock::time_point{} - hours(5));
  EXPECT_EQ(format_utc_timestamp(clock), "1970-01-01T00:00:00Z");
}

TEST(ErrorRecorder, KeepsTheFiftyNewestFirstLogsEachAndReturnsTheErrorUnchanged) {
  varn::log::Capture capture;
  AppState state(std::nullopt, varn::settings::Settings{}, testing_support::quiet_options());
  // One more than the list holds: step 0 drops out, step 50 ends up in front and step 1 at the
  // back.
  for (int i = 0; i < 51; ++i) {
    auto e = make_error(ErrorKind::internal, ErrorComponent::app, "step " + std::to_string(i));
    auto back = record_error(state, e);
    EXPECT_EQ(back.operation, e.operation);
  }
  auto list = state.recent_errors();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_NE(list.front().find(" \u2014 [app] step 50 failed: Something went wrong inside VARN"), std::string::npos);
  EXPECT_NE(list.back().find("step 1 failed"), std::string::npos);
  // The length leaves exactly 20 bytes for the stamp, whatever time it shows.
  EXPECT_EQ(list.front().size(), std::string("2026-01-01T00:00:00Z").size() + std::string(" \u2014 ").size() +
                                     std::string("[app] step 50 failed: Something went wrong inside VARN").size());
  // The log isn't bounded like the list: all 51 events are there, oldest first.
  auto events = capture.events();
  ASSERT_EQ(events.size(), 51u);
  EXPECT_EQ(events[0].level, varn::log::Level::warn);
  EXPECT_EQ(events[0].target, "varn_desktop::app");
  EXPECT_EQ(events[0].message, "[app] step 0 failed: Something went wrong inside VARN");
  EXPECT_TRUE(events[0].fields.empty());
}

TEST(ErrorRecorder, StillKeepsTheErrorWhenTheLogFilterLeavesWarningsOut) {
  struct Silent : varn::log::Sink {
    bool enabled(varn::log::Level, std::string_view) const override { return false; }
    void write(const varn::log::Event&) override { ADD_FAILURE() << "nothing passes"; }
  };
  // set_sink returns the sink it replaces, which is put back below so that later tests log as
  // before.
  auto previous = varn::log::set_sink(std::make_shared<Silent>());
  AppState state(std::nullopt, varn::settings::Settings{}, testing_support::quiet_options());
  record_error(state, no_server_error());
  varn::log::set_sink(previous);
  EXPECT_EQ(state.recent_errors().size(), 1u);
}

TEST(ErrorRecorder, KeepsEachTextUpToAFewKibibytesCutOnAWholeCharacterAndSaysHowMuchWasCut) {
  varn::log::Capture capture;
  AppState state(std::nullopt, varn::settings::Settings{}, testing_support::quiet_options());
  // A path of 16 MiB in the technical text, with a two-byte character across the limit.
  const std::string path = std::string(kRecordedTextLimit - 1, 'p') + "\u00e9" + std::string(16 << 20, 'q');
  auto e = make_error(ErrorKind::notFound, ErrorComponent::files, "create folder");
  // Exactly as long as the limit, so it must appear whole in the line: the limit itself is still
  // allowed.
  e.server_id = std::string(kRecordedTextLimit, 's');
  e.set_technical_text(path + " does not exist");
  const VarnError back = record_error(state, e);
  EXPECT_EQ(back.technical, e.technical) << "the error itself is given back whole";

  const std::string line = format_error_log_line(e);
  // The two-byte character starts at the last allowed byte, so the cut falls before it and the
  // text keeps one byte less than the limit. The count covers everything after that: 2 bytes of
  // the character, 16777216 of 'q' and 15 of " does not exist", 16777233 in all.
  EXPECT_EQ(line, "[files] create folder failed: server=" + *e.server_id + " " + e.title + " | " +
                      std::string(kRecordedTextLimit - 1, 'p') + "\u2026 (" +
                      std::to_string(e.technical->size() - (kRecordedTextLimit - 1)) + " bytes cut)");
  const auto list = state.recent_errors();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list.front().ends_with(" \u2014 " + line));
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, line);
}
