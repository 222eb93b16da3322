// The engine-neutral channel on an engine of the test's own: messages and their envelopes,
// the permission check, listeners, the order and pacing of event batches, dialogs and the
// window's events, without a window.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <sstream>

#include "varn/shell/embedded_page.hpp"
#include "varn/shell/engine.hpp"
#include "varn/shell/request.hpp"
#include "varn/shell/shell.hpp"

namespace varn::shell {
namespace {

// What the fake window saw; shared with the test, since the application owns the engine.
struct Seen {
  // Filled by open() during Builder::build, so it is usable as soon as SetUp has run.
  std::optional<Channel> channel;
  // Posted work waits here until run() or the fixture's loop() takes it, which lets a test look at
  // the state in between.
  std::deque<std::function<void()>> tasks;
  bool window = true;
  // Set to false to make deliver() refuse, as when no page is there to take a batch.
  bool page = true;
  std::vector<std::string> batches;
  // One callback for each entry of `batches`, at the same index. A test calls it to play the page
  // reporting the batch as taken.
  std::vector<std::function<void()>> taken;
  std::vector<PathRequest> dialogs;
  // Holds the callback of the latest dialog only; a second dialog replaces it.
  std::function<void(Json)> chosen;
  int told_of_room = 0;
};

class FakeEngine final : public Engine {
 public:
  explicit FakeEngine(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}

  void open(Channel channel) override { seen_->channel = channel; }
  void post(std::function<void()> task) override { seen_->tasks.push_back(std::move(task)); }
  void run(const std::string&) override {
    // Stops as soon as the window is gone, even with tasks left. An empty queue also ends it, so
    // run() returns here where a real loop would wait.
    while (seen_->window && !seen_->tasks.empty()) {
      // The task is moved out and removed before it runs, so one that posts more work or ends the
      // loop finds the queue in order.
      auto task = std::move(seen_->tasks.front());
      seen_->tasks.pop_front();
      task();
    }
  }
  void quit() override {
    // The exchange lets only the first call through. A task from exit() quits first and
    // Shell::run() quits again afterwards, yet the channel hears window_gone() once.
    if (!std::exchange(seen_->window, false)) return;
    seen_->channel->window_gone();
  }
  bool window_open() const override { return seen_->window; }
  bool deliver(const std::string& batch, std::function<void()> taken) override {
    // False tells the channel that no page could take the batch; `taken` is then dropped without
    // being called.
    if (!seen_->page) return false;
    seen_->batches.push_back(batch);
    seen_->taken.push_back(std::move(taken));
    return true;
  }
  // Records the request by copy and leaves the answer to the test, so a dialog stays open until
  // `chosen` is called.
  void choose_paths(const PathRequest& request, std::function<void(Json)> chosen) override {
    seen_->dialogs.push_back(request);
    seen_->chosen = std::move(chosen);
  }
  void run_script(const std::string&, std::function<void(bool, std::string)> done) override { done(false, "none"); }
  void add_script(const std::string&) override {}
  void request_close() override {}
  std::pair<int, int> window_size() const override { return {0, 0}; }
  void resize_window(int, int) override {}
  void call_answered() override { ++seen_->told_of_room; }

 private:
  std::shared_ptr<Seen> seen_;
};

// The state the application manages in these tests. The hooks find it by its type, and the fixture
// keeps a pointer to the same object to read what they recorded.
struct Heard {
  std::vector<DialogAction> dialog_actions;
  std::vector<std::vector<std::string>> dialog_paths;
  std::vector<WindowEventKind> window_events;
  // While true, the window event handler prevents a requested close.
  bool busy = false;
};

// Builds a whole application on the fake engine. Nothing runs by itself: a test sends a message or
// emits an event, then calls loop() to let the posted work happen.
class PageChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    Builder builder;
    builder.dialogs().manage(heard_);
    // Returning true says that the call was taken, whether or not it has been answered; false
    // leads to the "not found" envelope.
    builder.invoke_handler([this](Call& call) {
      if (call.name == "echo") {
        call.reply.resolve(call.args);
        return true;
      }
      if (call.name == "echo_text") {
        call.reply.resolve_text(call.args.dump());
        return true;
      }
      if (call.name == "raw_text") {
        // The byte 0xe9 followed by a quote is not valid UTF-8, so this answer must be turned into
        // an error instead of reaching the page.
        call.reply.resolve_text("\"caf\xe9\"");
        return true;
      }
      if (call.name == "fail") {
        call.reply.reject(Json{{"kind", "conflict"}, {"title", "No server is open"}});
        return true;
      }
      if (call.name == "forget") return true;  // takes the call and drops its reply
      if (call.name == "hold") {
        // The stored copy keeps the call unanswered after the handler returns. Without it, the
        // call would end like "forget".
        held_.push_back(call.reply);  // answered by the test
        return true;
      }
      return false;
    });
    builder.on_dialog_answer([](ShellHandle& app, DialogAction action, const std::vector<std::string>& paths) {
      app.state<Heard>().dialog_actions.push_back(action);
      app.state<Heard>().dialog_paths.push_back(paths);
    });
    builder.on_window_event([](const Window& window, WindowEvent& event) {
      auto& heard = window.shell.state<Heard>();
      heard.window_events.push_back(event.kind());
      if (event.kind() == WindowEventKind::close_requested && heard.busy) event.prevent_close();
    });
    shell_.emplace(builder.build(generate_context(AssetTable(embedded_page())), std::make_unique<FakeEngine>(seen_)));
  }

  // Runs what was posted to the loop, as the loop would.
  void loop() {
    // Unlike FakeEngine::run, this goes on whatever the window's state, and it includes tasks
    // posted by the tasks it runs.
    while (!seen_->tasks.empty()) {
      auto task = std::move(seen_->tasks.front());
      seen_->tasks.pop_front();
      task();
    }
  }

  // Sends one message as the page's script would and returns the envelope it was answered with.
  std::string send(std::optional<std::string> text) {
    std::optional<std::string> envelope;
    // The callback refers to the local `envelope`, so it must not fire after send() returns. That
    // is why calls a test answers later are given to the channel directly.
    seen_->channel->receive(std::move(text), [&](std::string answer) {
      EXPECT_FALSE(envelope) << "answered twice";
      envelope = std::move(answer);
    });
    loop();
    return envelope.value_or("(no answer)");
  }
  std::string call(const std::string& cmd, const Json& args = Json::object()) {
    return send(json_text(Json{{"cmd", cmd}, {"args", args}}));
  }
  static std::string json_text(const Json& value) { return value.dump(); }

  std::vector<Reply> held_;

  // The page's script reports the last batch taken.
  void page_took_it() {
    // Copied out before the call, because taking a batch can deliver the next one at once, which
    // appends to `taken` and may move its elements.
    auto taken = seen_->taken.back();
    taken();
  }

  // Subscribes the way the page does, through the command, and returns the id that unlisten needs.
  std::uint64_t listen(const std::string& event) {
    auto envelope = Json::parse(call("plugin:event|listen", {{"event", event}}));
    return envelope["value"].get<std::uint64_t>();
  }

  // The batches handed to the page so far, each as its names and payload texts alternating, as
  // the engine's script reads them: a line of names, then one payload on each line.
  std::vector<Json> batches() const {
    std::vector<Json> out;
    for (const auto& text : seen_->batches) {
      std::istringstream lines(text);
      std::string line;
      // For two events the text is `["test:a","test:a"]`, then `0`, then `{"n":1}`, which becomes
      // ["test:a","0","test:a","{\"n\":1}"].
      std::getline(lines, line);
      Json batch = Json::array();
      for (const auto& name : Json::parse(line)) {
        EXPECT_TRUE(std::getline(lines, line)) << "a payload for every name";
        batch.push_back(name);
        // The payload stays text instead of being parsed, so the tests see the exact spacing and
        // escapes that reach the page.
        batch.push_back(line);
      }
      EXPECT_FALSE(std::getline(lines, line)) << "no payload without a name";
      out.push_back(std::move(batch));
    }
    return out;
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  // Declared last and so destroyed first, while the objects its handlers use still exist.
  std::optional<Shell> shell_;
};

TEST_F(PageChannel, AnswersEveryMessageWithOneEnvelope) {
  struct Case {
    std::optional<std::string> message;
    std::string envelope;
  };
  // Gives `depth` arrays inside one another. The message object around them is a level too, so 511
  // arrays reach the limit of 512 exactly and pass.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The filler alone is 16777216 bytes, the full limit, so the JSON around it takes the message
  // over.
  const std::string too_long = R"({"cmd":"echo","args":{"a":")" + std::string(16 * 1024 * 1024, 'x') + R"("}})";
  // The echo cases also fix how values come back: keys stay in the order sent, 1.0 does not become
  // 1, and an escaped character returns as plain UTF-8.
  const Case cases[] = {
      {R"({"cmd":"echo","args":)" + nested(100000) + "}",
       R"({"ok":false,"error":"invalid message: nesting deeper than 512 levels"})"},
      {R"({"cmd":"echo","args":)" + nested(511) + "}", R"({"ok":true,"value":)" + nested(511) + "}"},
      {too_long, R"({"ok":false,"error":"invalid message: text longer than the limit of 16777216 bytes"})"},
      {"{\"cmd\":",
       R"({"ok":false,"error":"invalid message: parse error at line 1, column 8: syntax error while parsing value - )"
       R"(unexpected end of input; expected '[', '{', or a literal"})"},
      {std::nullopt, R"({"ok":false,"error":"invalid message: expected JSON text"})"},
      {"[1]", R"({"ok":false,"error":"invalid message: expected an object with a command name"})"},
      {R"({"cmd":7})", R"({"ok":false,"error":"invalid message: expected an object with a command name"})"},
      {R"({"cmd":"echo","args":{"b":1.0,"a":"\u00e9"}})", R"({"ok":true,"value":{"b":1.0,"a":"é"}})"},
      {R"({"cmd":"echo"})", R"({"ok":true,"value":{}})"},
      {R"({"cmd":"echo_text","args":{"b":[1,true],"a":"\u00e9"}})", R"({"ok":true,"value":{"b":[1,true],"a":"é"}})"},
      {R"({"cmd":"raw_text"})", R"({"ok":false,"error":"the command's answer was not UTF-8 text"})"},
      {R"({"cmd":"fail"})", R"({"ok":false,"error":{"kind":"conflict","title":"No server is open"}})"},
      {R"({"cmd":"nope"})", R"({"ok":false,"error":"Command nope not found"})"},
      {R"({"cmd":"forget"})", R"({"ok":false,"error":"command forget ended without an answer"})"},
      {R"({"cmd":"plugin:updater|check"})",
       R"({"ok":false,"error":"Command plugin:updater|check not allowed by ACL"})"},
      {R"({"cmd":"plugin:event|listen","args":{}})",
       R"({"ok":false,"error":"invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event"})"},
      {R"({"cmd":"plugin:event|unlisten","args":{"eventId":-1}})",
       R"({"ok":false,"error":"invalid args `eventId` for command `plugin:event|unlisten`: invalid type: expected an unsigned integer"})"},
      {R"({"cmd":"plugin:dialog|open","args":{"multiple":"yes"}})",
       R"({"ok":false,"error":"invalid args `multiple` for command `plugin:dialog|open`: invalid type: expected a boolean"})"},
      {R"({"cmd":"plugin:dialog|save","args":{"filters":[{"name":"Zip"}]}})",
       R"({"ok":false,"error":"invalid args `filters` for command `plugin:dialog|save`: expected a list of {name, extensions}"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.message), c.envelope) << c.message.value_or("(not text)").substr(0, 80);
  }
  // All the dialog calls above have bad arguments, so each must be refused before the engine is
  // asked.
  EXPECT_TRUE(seen_->dialogs.empty()) << "a refused dialog call never reaches the window";
}

TEST_F(PageChannel, HoldsBackThePagesNextCallWhileTheBoundOfCallsInFlightIsUnanswered) {
  std::vector<std::string> answers;
  auto hold = [&] {
    seen_->channel->receive(json_text(Json{{"cmd", "hold"}}), [&](std::string a) { answers.push_back(a); });
  };
  // Sends one call fewer than the bound, so the next assertion sees the last free place and the
  // call after it fills that place.
  for (std::size_t i = 0; i + 1 < kMaxCallsInFlight; ++i) hold();
  loop();
  EXPECT_TRUE(seen_->channel->room_for_call());
  hold();
  loop();
  EXPECT_FALSE(seen_->channel->room_for_call()) << "the engine reads no further call";
  // Taking up calls is no news for the engine; it is told only when a full channel gets room
  // again.
  EXPECT_EQ(seen_->told_of_room, 0);

  // The first answer to leave makes room, and the engine hears of it; the next call fills it.
  held_.front().resolve(0);
  // resolve() settles the reply but the envelope leaves in a posted task, and the call counts as
  // in flight until then.
  EXPECT_FALSE(seen_->channel->room_for_call()) << "room comes once the answer has gone to the page";
  loop();
  EXPECT_EQ(answers, std::vector<std::string>{R"({"ok":true,"value":0})"});
  EXPECT_TRUE(seen_->channel->room_for_call());
  EXPECT_EQ(seen_->told_of_room, 1);
  hold();
  loop();
  EXPECT_FALSE(seen_->channel->room_for_call());

  // Starts at 1 because the first held call is answered already. The one sent after it brings the
  // total to the bound plus one.
  for (std::size_t i = 1; i < held_.size(); ++i) held_[i].resolve(static_cast<int>(i));
  loop();
  EXPECT_EQ(answers.size(), kMaxCallsInFlight + 1);
  // This round answers a full channel's worth of calls, but only the first of them leaves the
  // bound, so the count goes up by one.
  EXPECT_EQ(seen_->told_of_room, 2) << "told only when the bound had been reached";
  EXPECT_TRUE(seen_->channel->room_for_call());
}

TEST_F(PageChannel, HearsOnlyTheApplicationsOwnPage) {
  struct Case {
    std::string uri;
    bool heard;
  };
  const Case cases[] = {
      {"varn://localhost/index.html", true}, {"varn://localhost", true}, {"varn://localhost.example/", false},
      {"https://example.com/", false},       {"about:blank", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(seen_->channel->hears(c.uri), c.heard) << c.uri;
}

TEST_F(PageChannel, HandsThePageOnlyTheEventsItListensToInOrderOneBatchAtATime) {
  auto first = listen("test:a");
  shell_->handle().emit("test:a", 0);
  shell_->handle().emit("test:b", "not listened to");
  shell_->handle().emit("test:a", Json{{"n", 1}});
  loop();
  // Both events for "test:a" were queued before the loop ran, so they share one batch, and
  // "test:b" leaves no gap between them.
  ASSERT_EQ(batches(), (std::vector<Json>{Json{"test:a", "0", "test:a", R"({"n":1})"}}));

  shell_->handle().emit("test:a", 2);
  loop();
  EXPECT_EQ(seen_->batches.size(), 1u) << "the next batch waits until the page has taken the last";
  page_took_it();
  // No loop() is needed here: taking a batch sends the waiting one straight away.
  ASSERT_EQ(seen_->batches.size(), 2u);
  EXPECT_EQ(batches()[1], (Json{"test:a", "2"}));

  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "test:a"}, {"eventId", first}}), R"({"ok":true,"value":null})");
  // Clears the batch still out. Otherwise the silence checked next could come from the pacing and
  // not from the ended subscription.
  page_took_it();
  shell_->handle().emit("test:a", 3);
  loop();
  EXPECT_EQ(seen_->batches.size(), 2u) << "nothing goes to a page that stopped listening";
  listen("test:a");
  shell_->handle().emit("test:a", 4);
  loop();
  ASSERT_EQ(seen_->batches.size(), 3u);
  // Event 3 was emitted while nobody listened and is not kept for the later subscription.
  EXPECT_EQ(batches()[2], (Json{"test:a", "4"}));
}

TEST_F(PageChannel, ANewPageStartsWithoutListenersAndWithoutWaitingForTheOldPagesBatch) {
  listen("test:a");
  shell_->handle().emit("test:a", 1);
  loop();
  ASSERT_EQ(seen_->batches.size(), 1u);
  // Kept from before the page changes, so the test can play the old page's report arriving late.
  auto old_taken = seen_->taken.back();

  // From here the old subscription is gone and its batch no longer holds up the queue, although
  // nobody reported it as taken.
  seen_->channel->page_committed();
  shell_->handle().emit("test:a", 2);
  loop();
  EXPECT_EQ(seen_->batches.size(), 1u) << "the new page has not subscribed";

  listen("test:a");
  shell_->handle().emit("test:a", 3);
  loop();
  ASSERT_EQ(seen_->batches.size(), 2u);
  EXPECT_EQ(batches()[1], (Json{"test:a", "3"}));
  old_taken();  // the old page's batch settling late changes nothing
  shell_->handle().emit("test:a", 4);
  loop();
  // Event 4 has to wait, since the batch with event 3 has not been taken. Had the late report
  // counted for it, a third batch would be here.
  EXPECT_EQ(seen_->batches.size(), 2u) << "the new page's batch is still out";
}

TEST_F(PageChannel, DropsTheEventsNoPageCouldTakeAndGoesOnWithTheNext) {
  listen("test:a");
  // The listener stays registered, so the event gets as far as deliver() and is refused there.
  seen_->page = false;
  shell_->handle().emit("test:a", 1);
  loop();
  EXPECT_TRUE(seen_->batches.empty());
  seen_->page = true;
  shell_->handle().emit("test:a", 2);
  loop();
  EXPECT_EQ(batches(), (std::vector<Json>{Json{"test:a", "2"}}))
      << "a batch no page could take is gone, and the queue goes on with the next";
}

TEST_F(PageChannel, HandsThePageEachPayloadWholeWhateverLineBreaksItOrItsEventsNameHold) {
  // A line break in the name must not split the batch's first line; the names are written as JSON,
  // which escapes it.
  const std::string odd = "test:two\nlines";
  listen("test:a");
  listen(odd);
  const json::Text written = json::Text::written(R"({"n":2})");
  const std::string pretty = "{\n  \"n\": 3\r\n}";
  const std::string broken = "\"x \xff\"";
  // Written by the JSON writer, which escapes the line feed and carriage return and leaves U+2028
  // as it is.
  shell_->handle().emit("test:a", Json{{"text", "one\ntwo\r\u2028"}});
  shell_->handle().emit_texts(std::vector<PayloadText>{{odd, written}, {"test:a", pretty}, {"test:a", broken}},
                              "test:lagged");
  loop();
  // In payloads given as text each line break byte becomes a space: the line feed and two blanks
  // of `pretty` give three spaces, its \r\n gives two. The stray byte 0xff arrives as the
  // replacement character, bytes ef bf bd.
  ASSERT_EQ(batches(), (std::vector<Json>{Json{"test:a", "{\"text\":\"one\\ntwo\\r\u2028\"}", odd, R"({"n":2})",
                                               "test:a", "{   \"n\": 3  }", "test:a", "\"x \xef\xbf\xbd\""}}));
}

TEST_F(PageChannel, KeepsTheNewestLinesOfABurstAsTheBackEndHoldsThemAndHandsThemOverInFewBatches) {
  // What the event broadcast behind the window holds: a burst the bridge read none of loses
  // only what lies beyond it.
  constexpr long kHeld = 4096;
  // One burst size with its line length. A `batches` of 0 means that the number of batches is not
  // checked.
  struct Case {
    long burst;
    std::size_t text_bytes;  // of each line: a short one, or a line at its length limit
    std::size_t batches;     // the most a burst of short lines may take to reach the page
  };
  // 2000 lines fit within the 4096 held and lose nothing. Of 5000 lines the first 904 are dropped,
  // so numbers 904 to 4999 arrive.
  const Case cases[] = {{2000, 40, 1}, {5000, 40, 2}, {5000, 8192, 0}};
  listen("supervisor:event");
  listen("supervisor:lagged");
  for (const auto& c : cases) {
    SCOPED_TRACE("a burst of " + std::to_string(c.burst) + " lines of " + std::to_string(c.text_bytes) + " bytes");
    // The page is busy with a batch while the whole burst comes, as the bridge hands it on.
    shell_->handle().emit("supervisor:event", Json{{"type", "state_changed"}});
    loop();
    // Counted after the batch that keeps the page busy, so only what the burst adds is examined
    // below.
    const std::size_t before = seen_->batches.size();
    std::vector<std::string> texts;
    for (long seq = 0; seq < c.burst; ++seq) {
      texts.push_back(Json{{"type", "line"}, {"seq", seq}, {"text", std::string(c.text_bytes, 'x')}}.dump());
    }
    std::vector<PayloadText> burst;
    // The payloads are made once all texts exist, so `texts` does not grow and move its strings
    // meanwhile.
    for (const auto& text : texts) burst.push_back({"supervisor:event", text, true});
    shell_->handle().emit_texts(burst, "supervisor:lagged");
    loop();
    // The page takes each batch in turn until no more comes.
    for (std::size_t sent = seen_->batches.size();; sent = seen_->batches.size()) {
      // The first pass takes the batch that kept the page busy. The loop ends when taking brings
      // nothing new, so the next case starts with no batch out.
      page_took_it();
      loop();
      if (seen_->batches.size() == sent) break;
    }

    std::vector<long> seqs;
    std::uint64_t lagged = 0;
    bool lag_first = true;
    const auto all = batches();
    for (std::size_t b = before; b < all.size(); ++b) {
      // Names stand at even positions with their payload just after, hence steps of two.
      for (std::size_t i = 0; i + 1 < all[b].size(); i += 2) {
        const auto payload = Json::parse(all[b][i + 1].get<std::string>());
        if (all[b][i] == "supervisor:lagged") {
          // Turns false for good if a count arrives after a line has been seen. The counts are
          // summed, so the check does not depend on how many lag events carry them.
          lag_first = lag_first && seqs.empty();
          lagged += payload.get<std::uint64_t>();
        } else {
          seqs.push_back(payload["seq"].get<long>());
        }
      }
    }
    const long kept = std::min(c.burst, kHeld);
    EXPECT_EQ(lagged, static_cast<std::uint64_t>(c.burst - kept));
    EXPECT_TRUE(lag_first) << "the count comes where the dropped lines were";
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kept));
    // For a burst of 5000 this expects seqs[0] to be 904 and seqs[4095] to be 4999, which rules
    // out gaps, repeats and wrong order.
    for (long i = 0; i < kept; ++i) ASSERT_EQ(seqs[i], c.burst - kept + i) << "the newest lines, in order";
    if (c.batches > 0) {
      EXPECT_LE(all.size() - before, c.batches) << "what the queue holds goes to the page at once";
    }
  }
}

TEST_F(PageChannel, AsksTheWindowForADialogAndTellsTheHookBeforeThePage) {
  std::optional<std::string> envelope;
  // Goes to the channel directly, since send() would return before the user has chosen and its
  // callback would outlive the local it writes to.
  seen_->channel->receive(
      json_text(
          Json{{"cmd", "plugin:dialog|open"},
               {"args",
                {{"title", "Pick"}, {"multiple", true}, {"filters", {{{"name", "Jar"}, {"extensions", {"jar"}}}}}}}}),
      [&](std::string answer) { envelope = std::move(answer); });
  loop();
  ASSERT_EQ(seen_->dialogs.size(), 1u);
  const auto& asked = seen_->dialogs[0];
  EXPECT_FALSE(asked.save);
  EXPECT_EQ(asked.title, "Pick");
  EXPECT_TRUE(asked.multiple);
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].first, "Jar");
  EXPECT_EQ(asked.filters[0].second, std::vector<std::string>{"jar"});
  EXPECT_FALSE(envelope) << "the page waits for the user";

  seen_->chosen(Json{"/srv/a.jar", "/srv/b.jar"});
  // Checked before loop() runs: the hook is told inside the `chosen` call, while the page's
  // envelope still waits in a posted task.
  ASSERT_EQ(heard_->dialog_paths.size(), 1u);
  EXPECT_EQ(heard_->dialog_actions[0], DialogAction::open);
  EXPECT_EQ(heard_->dialog_paths[0], (std::vector<std::string>{"/srv/a.jar", "/srv/b.jar"}));
  loop();
  EXPECT_EQ(envelope, R"({"ok":true,"value":["/srv/a.jar","/srv/b.jar"]})");
}

TEST_F(PageChannel, LetsTheWindowEventHandlerHoldACloseAndEndsWithTheExitCodeAskedFor) {
  heard_->busy = true;
  // True means the close is held back, because the handler called prevent_close() while busy.
  EXPECT_TRUE(seen_->channel->close_requested());
  heard_->busy = false;
  EXPECT_FALSE(seen_->channel->close_requested());
  seen_->channel->focus_changed(true);

  // Only posts a task; the code is stored and the window closed once run() works through the
  // queue.
  shell_->handle().exit(3);
  EXPECT_EQ(shell_->run(), 3);
  EXPECT_FALSE(seen_->window);
  // Two close requests, one held and one not, then the focus change. A single `destroyed` follows,
  // although both the exit task and run() call quit().
  EXPECT_EQ(heard_->window_events,
            (std::vector<WindowEventKind>{WindowEventKind::close_requested, WindowEventKind::close_requested,
                                          WindowEventKind::focused, WindowEventKind::destroyed}));
  EXPECT_FALSE(shell_->handle().emit("test:a", 1)) << "nothing is queued once the application has ended";
}

}  // namespace
}  // namespace varn::shell
