// The window and varn-headless carry the same event as the same payload bytes, so what a
// headless test reads is what the page parses.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "varn/async/runtime.hpp"
#include "varn/json/json.hpp"
#include "varn/shell/event_queue.hpp"
#include "varn/supervisor/events.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop {
namespace {

AppState::Options quiet() {
  AppState::Options options;
  options.save = [](const settings::Settings&) -> platform::IoStatus { return std::nullopt; };
  return options;
}

TEST(EventText, TheWindowWritesEveryPayloadWithTheBytesVarnHeadlessWrites) {
  const json::Value payloads[] = {
      nullptr,
      json::Value(-7),
      json::f64(0.0001),
      json::f64(1e22),
      json::f64(2.0),
      json::f32(0.1f),
      json::f64(std::nan("")),
      json::Value("é \u2028 </script> \"q\" \\"),
      json::Value(std::string("a broken \xff\xfe byte")),
      json::Value{{"seq", 3}, {"text", "line"}, {"at", json::f64(12.5)}, {"tags", {true, nullptr}}},
  };
  async::Runtime runtime(1, 1);
  std::vector<std::string> lines;
  headless::Harness harness(std::make_unique<AppState>(std::nullopt, settings::Settings{}, quiet()), CommandTable{},
                            runtime, [&](const std::string& line) { lines.push_back(line); });
  shell::EventQueue window;
  for (const auto& payload : payloads) {
    harness.emit("supervisor:event", payload);
    window.push("supervisor:event", payload);
    auto batch = window.take_batch();
    ASSERT_EQ(batch.size(), 1u);
    window.batch_taken();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"event":"supervisor:event","payload":)" + batch[0].payload + "}");
  }
}

// A burst the event bridge read none of loses only what its broadcast no longer holds; the
// window's queue, behind the bridge, holds as much: lines at their length limit included.
TEST(EventText, TheWindowHoldsEveryLineTheBroadcastHoldsEvenAtTheLineLengthLimit) {
  const std::size_t held = supervisor::EVENT_BROADCAST_DEPTH;
  const std::string text(supervisor::LaunchSpec{}.max_line_bytes, 'x');
  std::vector<std::string> texts(held + 1);
  for (std::uint64_t seq = 0; seq < texts.size(); ++seq) {
    supervisor::append_event_json(
        texts[seq], supervisor::events::Line{{seq, 1'700'000'000'000, supervisor::LogStream::std_err, text, true}});
  }
  std::vector<shell::PayloadText> burst;
  for (const auto& line : texts) burst.push_back({"supervisor:event", line, true});
  shell::EventQueue window;
  window.push_texts(burst, "supervisor:lagged");
  std::size_t lines = 0;
  std::vector<std::string> lags;
  for (auto batch = window.take_batch(); !batch.empty(); window.batch_taken(), batch = window.take_batch()) {
    for (const auto& event : batch) {
      if (event.name == "supervisor:lagged") lags.push_back(event.payload);
      lines += event.name == "supervisor:event";
    }
  }
  EXPECT_EQ(lines, held);
  EXPECT_EQ(lags, std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace varn::desktop
