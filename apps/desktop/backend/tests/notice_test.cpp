/*
 * Calls the notice functions with an emitter that records events and a log capture, so the payload
 * and the debug log entry can both be compared. The update switch is read from the settings at
 * each call, which is why one state is used with the switch off and then on. Payloads are compared
 * as compact JSON text, so the key order is checked along with the values.
 */
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "notify/notice.hpp"
#include "shared/update/update_notice.hpp"
#include "test_support.hpp"
#include "varn/log/log.hpp"

using namespace varn::desktop;

TEST(Notices, UpdateAvailableFollowsTheSwitchAtTheMomentOfTheNotice) {
  varn::log::Capture capture;
  RecordingEmitter emitter;
  AppState state(std::nullopt, {}, testing_support::quiet_options());
  state.lock_settings()->app.notifications.update_available = false;
  shared::notify_update_available(state, emitter, "1.2.3");
  EXPECT_TRUE(emitter.events().empty());
  EXPECT_TRUE(capture.events().empty());

  state.lock_settings()->app.notifications.update_available = true;
  emitter.refuse(true);  // a refused emit is dropped without a word
  shared::notify_update_available(state, emitter, "1.2.3");
  // The recorder lists the attempt even though it refused it, so one event is expected here.
  auto events = emitter.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "varn:notice");
  EXPECT_EQ(
      varn::json::dump_compact(events[0].payload),
      R"({"tone":"success","title":"VARN 1.2.3 is available","body":"Open Settings to see what's new and install it."})");
  auto logged = capture.find("notifying");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, varn::log::Level::debug);
  EXPECT_EQ(logged[0].target, "varn_desktop::notify");
  EXPECT_EQ(*logged[0].field("title"), "VARN 1.2.3 is available");
}

TEST(Notices, ADangerNoticeKeepsToneTitleBodyOrder) {
  RecordingEmitter emitter;
  EXPECT_TRUE(emit_notice(emitter, Notice{NoticeTone::danger, "T", "B"}));
  EXPECT_EQ(varn::json::dump_compact(emitter.events().at(0).payload), R"({"tone":"danger","title":"T","body":"B"})");
}
