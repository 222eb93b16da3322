/*
 * Checks what a capture records and how nested captures hand the sink back, the text of
 * floating-point fields, and logging with no sink; the tests expect none to be installed when they
 * start.
 */
#include "varn/log/log.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace varn::log {
namespace {

TEST(Log, CaptureRecordsEventsWithTheirFieldsAndRestoresThePreviousSink) {
  {
    Capture outer;
    {
      Capture inner;
      warn("varn_settings", "settings file unreadable", {{"path", "/tmp/x"}, {"bytes", 42}, {"ok", false}});
      auto events = inner.find("settings file unreadable");
      // ASSERT ends the test on an empty result, because events[0] below would be out of range.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, Level::warn);
      EXPECT_EQ(events[0].target, "varn_settings");
      EXPECT_EQ(*events[0].field("bytes"), "42");
      EXPECT_EQ(*events[0].field("ok"), "false");
      EXPECT_EQ(events[0].field("missing"), nullptr);
      EXPECT_TRUE(outer.events().empty());
    }
    info("t", "after inner");
    EXPECT_EQ(outer.find("after inner").size(), 1u);
  }
  // Both captures are gone, so the slot holds the null it started with.
  EXPECT_EQ(current_sink(), nullptr);
}

TEST(Log, FloatFieldsUseTheShortestFormAndNameNonFiniteValues) {
  EXPECT_EQ(Field("x", 0.1).value, "0.1");
  EXPECT_EQ(Field("x", 2.5).value, "2.5");
  EXPECT_EQ(Field("x", std::nan("")).value, "NaN");
}

TEST(Log, EventsWithoutASinkAreDropped) {
  EXPECT_FALSE(enabled(Level::error, "varn"));
  error("varn", "nobody listens");  // must not crash
}

}  // namespace
}  // namespace varn::log
