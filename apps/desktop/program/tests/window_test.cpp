// The real window and web view under the virtual display, showing the real embedded page.
// The page's side of each scenario is run in the page's own script world, as its code would be.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "varn/log/log.hpp"
#include "varn/shell/embedded_page.hpp"
#include "varn/shell/request.hpp"
#include "varn/shell/shell.hpp"
#include "varn/shell/testing.hpp"
#include "varn/supervisor/supervisor.hpp"
#include "varn/test_support/fake_server.hpp"
#include "varn/test_support/temp_folder.hpp"
#include "varn/test_support/window_processes.hpp"
#include "window_app.hpp"

// The X headers come last: they define words such as None as macros, which the others use as names.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace varn::shell {
namespace {

using json = nlohmann::json;  // page results compare without regard to key order

// Page-side helpers beside testing::kPageCall: the events the page receives.
constexpr const char* kPrelude = R"JS(
const received = (name) => {
  const list = [];
  window.addEventListener("message", (event) => {
    const m = event.data;
    if (event.source !== window || !m || m.varnIpc !== "events") return;
    for (let i = 0; i + 1 < m.batch.length; i += 2) if (m.batch[i] === name) list.push(JSON.parse(m.batch[i + 1]));
  });
  return list;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (test, ms = 10000) => {
  const end = Date.now() + ms;
  while (!test() && Date.now() < end) await sleep(10);
  return test();
};
)JS";

// Tests here open a real window around the embedded page, run script in it, and check the JSON
// that comes back, what the handlers counted and what was logged. The fixture's run installs test
// commands, a close hook and a timeout, starts the scenario once the page has loaded, and returns
// the loop's exit code. Scenarios are chains of callbacks: page starts a script, the next step
// runs when its result arrives, and the last step ends the loop. Probe is shared between test
// bodies and handlers through the shell's state. The last two tests install the application's own
// command handler instead.
struct Probe {
  std::atomic<int> calls{0};
  std::atomic<bool> running{false};
  std::atomic<int> close_events{0};
  // The "hold" calls not answered yet, in arrival order (the loop's thread only).
  std::deque<Reply> held;
  std::vector<int> arrived;
};

// GoogleTest makes a new fixture object for each test, so the probe, the folders and the counts do
// not carry over.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display GTK cannot open a window, so the test is skipped and not failed.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    probe_ = std::make_shared<Probe>();
    // The web view keeps its data under the user's folders: give it a fresh home.
    home_ = home_folder_.emplace("varn-window").path();
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  }

  // Optional because SetUp creates it. It has to live as long as the fixture, since the
  // environment variables point into it while the window runs.
  std::optional<varn::test_support::TempFolder> home_folder_;
  std::filesystem::path home_;

  // Builds the application around the embedded page, runs `scenario` once the page has loaded,
  // and returns the loop's exit code. The scenario ends the run with app.exit().
  int run(std::function<void(ShellHandle&)> scenario, int timeout_seconds = 45) {
    Builder builder;
    // Shares the probe with the shell, from which the handlers below fetch it again by type.
    builder.dialogs().manage(probe_);
    builder.invoke_handler([](Call& call) {
      // The page's own start-up calls are not this test's business: only its own names count.
      auto& probe = call.shell.state<Probe>();
      // "x" and "Echo" have no branch below. They are listed so that unknown names reaching this
      // handler are counted too.
      static const std::set<std::string> mine{"x",          "Echo",       "echo",       "fail",        "emit_sequence",
                                              "emit_flood", "emit_burst", "emit_large", "heap_in_use", "quit",
                                              "hold"};
      if (mine.contains(call.name)) {
        ++probe.calls;
      }
      if (call.name == "echo") {
        call.reply.resolve(call.args);
        return true;
      }
      if (call.name == "fail") {
        // A structured error with a null, an empty list and an empty object in it, to show that an
        // error arrives at the page as JSON and not flattened to text.
        call.reply.reject(json{{"kind", "conflict"},
                               {"title", "No server is open"},
                               {"explanation", "Open or create a server first, then try again."},
                               {"serverId", nullptr},
                               {"actions", json::array()},
                               {"context", json::object()}});
        return true;
      }
      if (call.name == "emit_sequence") {
        int count = call.args.value("count", 0);
        // Emitting from a thread of its own lets the handler return at once and exercises emit
        // away from the loop's thread. The thread is detached, so it captures copies of the shell
        // handle and the reply and nothing that belongs to the call.
        std::thread([app = call.shell, reply = call.reply, count] {
          for (int i = 0; i < count; ++i) {
            // Sent alongside the sequence under a name the page does not listen for, so the test
            // can see whether it is held back.
            app.emit("test:other", i);
            // The byte 0xFF is not valid UTF-8, so the text has to be repaired before it can reach
            // the page as JSON.
            app.emit("test:seq", json{{"seq", i}, {"text", std::string("bad \xff byte </script>")}});
          }
          reply.resolve(nullptr);
        }).detach();
        return true;
      }
      if (call.name == "emit_flood") {
        // Console lines that may give way, with a state change among them now and then.
        int count = call.args.value("count", 0);
        // On a thread of its own, so that lines pile up while the page is still busy with earlier
        // batches.
        std::thread([app = call.shell, reply = call.reply, count] {
          for (int i = 0; i < count; ++i) {
            app.emit_droppable("test:line", json{{"seq", i}}, "test:lagged");
            // State changes use plain emit, which may not drop them. For 200,000 lines this sends
            // 200 of them, at 0, 1000 and so on up to 199,000.
            if (i % 1000 == 0) app.emit("test:state", i);
          }
          reply.resolve(nullptr);
        }).detach();
        return true;
      }
      if (call.name == "emit_burst") {
        // Console lines all at once, handed on in one go as the event bridge hands on a burst.
        const long first = call.args.value("first", 0L), count = call.args.value("count", 0L);
        std::vector<std::string> texts;
        for (long seq = first; seq < first + count; ++seq)
          texts.push_back(
              json{{"seq", seq}, {"text", "[12:00:01] [Server thread/INFO]: line " + std::to_string(seq)}}.dump());
        std::vector<PayloadText> events;
        for (const auto& text : texts) events.push_back({"test:line", text, true});
        // One call hands over the whole burst, so the queue has to choose what to keep without the
        // page taking batches in between.
        call.shell.emit_texts(events, "test:lagged");
        call.reply.resolve(nullptr);
        return true;
      }
      if (call.name == "emit_large") {
        // Events of 64 KiB each, a few to a batch.
        int count = call.args.value("count", 0);
        std::thread([app = call.shell, reply = call.reply, count] {
          const std::string text(64 * 1024, 'x');
          for (int i = 0; i < count; ++i) app.emit("test:large", json{{"seq", i}, {"text", text}});
          reply.resolve(nullptr);
        }).detach();
        return true;
      }
      if (call.name == "heap_in_use") {
        // Chunks taken from the heap and those mapped on their own: a batch text is big enough for either.
        const auto info = mallinfo2();
        call.reply.resolve(static_cast<std::uint64_t>(info.uordblks + info.hblkhd));
        return true;
      }
      if (call.name == "hold") {
        // Held until as many are in flight as the window takes; then the oldest is answered.
        probe.arrived.push_back(call.args.value("n", -1));
        probe.held.push_back(call.reply);
        // With a bound of 4, the arrival of call 3 answers call 0 with 4, the arrival of call 4
        // answers call 1 with 5, and so on: call i gets bound + i. After each answer one place is
        // free again, so the next waiting call can come in.
        if (probe.held.size() == kMaxCallsInFlight) {
          probe.held.front().resolve(static_cast<int>(probe.arrived.size()));
          probe.held.pop_front();
        }
        return true;
      }
      if (call.name == "quit") {
        call.shell.exit(call.args.value("code", 0));
        call.reply.resolve(nullptr);
        return true;
      }
      // Tells the shell that the name is unknown; the page then gets the "not found" error.
      return false;
    });
    builder.on_window_event([](const shell::Window& window, WindowEvent& event) {
      // Other window events pass untouched. A close is held back while running is set and
      // otherwise goes through, which ends the loop.
      if (event.kind() != WindowEventKind::close_requested) return;
      auto& probe = window.shell.state<Probe>();
      if (probe.running) {
        event.prevent_close();
        ++probe.close_events;
        window.shell.emit("varn:close-requested", nullptr);
      }
    });
    builder.setup([scenario, timeout_seconds](ShellHandle& app) {
      // The loop blocks the test's thread, so a stuck scenario has to be ended from inside the
      // loop. The timer records a failure and exits with 99, a code no scenario asks for, so the
      // caller's check of the code fails as well.
      g_timeout_add_seconds(
          static_cast<guint>(timeout_seconds),
          [](gpointer data) -> gboolean {
            ADD_FAILURE() << "the scenario did not finish in time";
            static_cast<ShellHandle*>(data)->exit(99);
            return G_SOURCE_REMOVE;
          },
          new ShellHandle(app));
      // The callback keeps its own copies of the handle and the scenario, because the setup
      // function has returned by the time the page is loaded.
      testing::when_page_loaded(app, [app, scenario]() mutable { scenario(app); });
    });
    Shell application = builder.build(generate_context(AssetTable(embedded_page())));
    return application.run();
  }

  // Runs page code and hands its JSON result to `then` (failing the test on a script error).
  static void page(const ShellHandle& app, const std::string& body, std::function<void(json)> then) {
    // The body follows the helpers in one script, so it can use call, received, sleep and until
    // directly. It hands back its result with return, and each call of page has a scope of its
    // own.
    testing::run_in_page(app, std::string(testing::kPageCall) + kPrelude + body, [then](bool ok, std::string result) {
      if (!ok) {
        ADD_FAILURE() << "page script failed: " << result;
        // The next step still runs, with a null result, so that a scenario that ends the loop
        // there does not have to wait for the timeout.
        then(json());
        return;
      }
      // Parsing with exceptions off gives a discarded value for text that is not JSON, where a
      // throw would pass through the loop's C callbacks.
      then(json::parse(result, nullptr, false));
    });
  }

  std::shared_ptr<Probe> probe_;
};

TEST_F(Window, OpensDarkAtItsSizeAndLoadsThePageFromTheAppScheme) {
  int code = run([](ShellHandle& app) {
    auto [width, height] = testing::window_size(app);
    EXPECT_EQ(width, 1440);
    EXPECT_EQ(height, 900);
    page(app, R"JS(
      return {
        href: location.href,
        title: document.title,
        root: document.getElementById("root") !== null,
        background: getComputedStyle(document.body).backgroundColor,
        sheets: document.styleSheets.length,
      };)JS",
         [app](json result) {
           EXPECT_EQ(result["href"], "varn://localhost/index.html");
           EXPECT_EQ(result["title"], "VARN");
           EXPECT_EQ(result["root"], true);
           EXPECT_EQ(result["background"], "rgb(10, 16, 23)");
           EXPECT_EQ(result["sheets"], 1);
           // The minimum size holds against a smaller request.
           testing::resize_window(app, 600, 400);
           // A resize is carried out by the loop, not by the call, so the size is read a little
           // later.
           g_timeout_add(
               300,
               [](gpointer data) -> gboolean {
                 auto* handle = static_cast<ShellHandle*>(data);
                 auto [w, h] = testing::window_size(*handle);
                 // The request was for 600 by 400, below the minimum both ways, so both sides have
                 // to be held up to 1040 by 680.
                 EXPECT_GE(w, 1040);
                 EXPECT_GE(h, 680);
                 handle->exit(0);
                 // The timer callback owns this copy of the handle and runs once, so it frees the
                 // copy after its last use.
                 delete handle;
                 return G_SOURCE_REMOVE;
               },
               new ShellHandle(app));
         });
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Window, AnswersPageCallsThroughTheChannelWithWholeEnvelopes) {
  int code = run([](ShellHandle& app) {
    // The long answer comes back as true or as the first 200 characters of what arrived, so a
    // failure shows the wrong text and not just false.
    page(app, R"JS(
      // Long enough that the shell packs the answer.
      const text = Array.from({ length: 40000 }, (_, i) => `line ${i} caf\u00e9 </script>\n`).join("");
      const long = await call("echo", { text });
      return {
        long: (long.ok && long.value.text === text) || JSON.stringify(long).slice(0, 200),
        unknown: await call("x", {}),
        nearMiss: await call("Echo", {}),
        echo: await call("echo", { heapMb: 2048, name: "caf\u00e9" }),
        failure: await call("fail", {}),
        notAllowed: await call("plugin:window|set_title", { title: "other" }),
        updater: await call("plugin:updater|check", {}),
        badListen: await call("plugin:event|listen", {}),
      };)JS",
         [app](json r) {
           EXPECT_EQ(r["long"], true) << "a long answer arrives whole";
           EXPECT_EQ(r["unknown"], (json{{"ok", false}, {"error", "Command x not found"}}));
           // Names are matched with regard to case: "Echo" is not "echo".
           EXPECT_EQ(r["nearMiss"], (json{{"ok", false}, {"error", "Command Echo not found"}}));
           EXPECT_EQ(r["echo"], (json{{"ok", true}, {"value", {{"heapMb", 2048}, {"name", "caf\u00e9"}}}}));
           EXPECT_EQ(r["failure"]["ok"], false);
           EXPECT_EQ(r["failure"]["error"]["title"], "No server is open");
           EXPECT_EQ(r["failure"]["error"]["serverId"], nullptr);
           EXPECT_EQ(r["failure"]["error"]["context"], json::object());
           // A window command the page may not use gets this refusal in place of "not found".
           EXPECT_EQ(r["notAllowed"]["error"], "Command plugin:window|set_title not allowed by ACL");
           EXPECT_EQ(r["updater"]["error"], "Command plugin:updater|check not allowed by ACL");
           // Listening is allowed, so this call gets as far as its arguments and fails on the
           // missing one.
           EXPECT_NE(r["badListen"]["error"].get<std::string>().find("missing required key event"), std::string::npos);
           app.exit(0);
         });
  });
  EXPECT_EQ(code, 0);
  // The five are the long echo, "x", "Echo", the second echo and "fail".
  EXPECT_EQ(probe_->calls.load(), 5) << "shell commands never reach the command handler";
}

TEST_F(Window, ReadsThePagesCallsBeyondTheBoundInFlightOnlyAsAnswersLeaveAndLosesNone) {
  const int bound = static_cast<int>(kMaxCallsInFlight);
  // Three times the bound, so most calls have to wait for a place and the places are reused.
  const int count = 3 * bound;
  int code = run([bound, count](ShellHandle& app) {
    // The last bound - 1 calls stay held and get no answer, so waiting for all of them would not
    // end. With a bound of 4 there are 12 calls, and the script waits for the first 9.
    page(app, "const bound = " + std::to_string(bound) + ", n = " + std::to_string(count) + R"JS(;
      const calls = [];
      for (let i = 0; i < n; i++) calls.push(call("hold", { n: i }));
      // The handler answers the oldest each time as many as the window takes are held, so all
      // but the last bound - 1 are answered.
      const answers = await Promise.all(calls.slice(0, n - bound + 1));
      return answers.every((a, i) => a.ok && a.value === bound + i);)JS",
         [app](json all_answered) {
           EXPECT_EQ(all_answered, true);
           app.exit(0);
         });
  });
  EXPECT_EQ(code, 0);
  std::vector<int> in_order(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) in_order[static_cast<std::size_t>(i)] = i;
  // The answer to the last awaited call is sent when call n - 1 arrives, so by now the handler has
  // seen the whole sequence. Comparing the lists shows a lost, doubled or reordered call alike.
  EXPECT_EQ(probe_->arrived, in_order) << "every call reached the handler once, in the order sent";
}

TEST_F(Window, DeliversBackEndEventsToThePageInOrderAsJsonText) {
  int code = run([](ShellHandle& app) {
    // The page's listeners are attached before it subscribes, so the first event cannot slip by.
    // The short sleep after the 500th event leaves time for a doubled or stray one to show up.
    page(app, R"JS(
      const seq = received("test:seq");
      const other = received("test:other");
      const id = await call("plugin:event|listen", { event: "test:seq" });
      await call("emit_sequence", { count: 500 });
      await until(() => seq.length >= 500);
      await sleep(200);
      return { id: id.value, seqs: seq.map((p) => p.seq), text: seq[0] && seq[0].text, other: other.length };
      )JS",
         [app](json r) {
           // Exit comes before the checks because a failed ASSERT returns from this callback; an
           // exit placed after them would then be skipped and the loop would run into the timeout.
           app.exit(0);
           EXPECT_TRUE(r["id"].is_number_unsigned());
           ASSERT_EQ(r["seqs"].size(), 500u);
           for (int i = 0; i < 500; ++i) ASSERT_EQ(r["seqs"][i], i);
           // The three bytes are the UTF-8 form of U+FFFD, the replacement character, in place of
           // the broken byte. The closing script tag arrives as plain text.
           EXPECT_EQ(r["text"], "bad \xef\xbf\xbd byte </script>");
           EXPECT_EQ(r["other"], 0) << "events nobody listens to stay in the shell";
         });
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Window, KeepsNothingOfTheBatchesThePageHasTaken) {
  // The script repeats this number as a literal, so both have to change together.
  static constexpr int kEvents = 400;  // 25 MiB of payload text in about a hundred batches
  int code = run([](ShellHandle& app) {
    // The first reading is taken after the page has subscribed and the second after the last event
    // has arrived, so the difference covers the sending alone.
    page(app, R"JS(
      const large = received("test:large");
      await call("plugin:event|listen", { event: "test:large" });
      const before = (await call("heap_in_use", {})).value;
      await call("emit_large", { count: 400 });
      await until(() => large.length >= 400, 60000);
      const after = (await call("heap_in_use", {})).value;
      return { got: large.length, last: large[large.length - 1].seq, grown: after - before };
      )JS",
         [app](json r) {
           app.exit(0);
           EXPECT_EQ(r["got"], kEvents);
           EXPECT_EQ(r["last"], kEvents - 1);
           // The limit is an eighth of the payload: 400 times 65,536 bytes is 26,214,400, so
           // growth must stay under 3,276,800. Read as a double, because the heap may also have
           // shrunk and the limit is a fraction.
           EXPECT_LT(r["grown"].get<double>(), kEvents * 64 * 1024 / 8.0)
               << "the shell's memory grew with what it had sent the page";
         });
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Window, APageThatTakesItsTimeGetsTheNewestLinesEveryKeptEventAndACountOfTheLinesDropped) {
  // This scenario gets 120 seconds, because the page deliberately spends 20 ms on each batch and
  // its script may wait up to 60 seconds for the last line.
  int code = run(
      [](ShellHandle& app) {
        page(app, R"JS(
      const lines = received("test:line");
      const states = received("test:state");
      const lagged = received("test:lagged");
      let batches = 0;
      window.addEventListener("message", (event) => {
        if (event.source !== window || !event.data || event.data.varnIpc !== "events") return;
        batches++;
        const end = performance.now() + 20;  // a page busy with each batch it gets
        while (performance.now() < end) {}
      });
      for (const name of ["test:line", "test:state", "test:lagged"]) await call("plugin:event|listen", { event: name });
      await call("emit_flood", { count: 200000 });
      const dropped = () => lagged.reduce((a, b) => a + b, 0);
      await until(() => lines.length > 0 && lines[lines.length - 1].seq === 199999, 60000);
      return {
        lines: lines.length, dropped: dropped(), last: lines[lines.length - 1].seq, batches,
        ordered: lines.every((l, i) => i === 0 || l.seq > lines[i - 1].seq),
        states: states,
      };
      )JS",
             [app](json r) {
               app.exit(0);
               EXPECT_EQ(r["last"], 199999);
               EXPECT_TRUE(r["ordered"]);
               // Shows that the page really fell behind; without a drop the sums below would prove
               // little.
               EXPECT_GT(r["dropped"].get<long>(), 0);
               // A line is either shown or counted as dropped, so the two add up to the number
               // sent.
               EXPECT_EQ(r["lines"].get<long>() + r["dropped"].get<long>(), 200000);
               ASSERT_EQ(r["states"].size(), 200u);
               // The state changes went out among the lines that were dropped, and still arrive
               // complete and in order.
               for (int i = 0; i < 200; ++i) EXPECT_EQ(r["states"][i], i * 1000);
               // Fewer than 2,000 batches for 200,000 lines.
               EXPECT_LT(r["batches"].get<long>(), 200000 / 100) << "lines go in batches";
             });
      },
      120);
  EXPECT_EQ(code, 0);
}

TEST_F(Window, APageBehindABurstGetsAsManyOfItsNewestLinesAsTheBackEndHoldsAndACountOfTheRest) {
  int code = run([](ShellHandle& app) {
    // The script waits until the last line of the first burst is shown before it sends the second,
    // so each burst meets an emptied queue. It also notes how many lines and lag reports it had
    // before, to count those of the new burst alone.
    page(app, R"JS(
      const lines = received("test:line");
      const lagged = received("test:lagged");
      for (const name of ["test:line", "test:lagged"]) await call("plugin:event|listen", { event: name });
      const bursts = [];
      let first = 0;
      for (const count of [2000, 5000]) {
        const seen = lines.length, lags = lagged.length;
        await call("emit_burst", { first, count });
        const last = first + count - 1;
        if (!await until(() => lines.length > seen && lines[lines.length - 1].seq === last, 30000)) return "not shown";
        const got = lines.slice(seen).map((l) => l.seq);
        bursts.push({
          lines: got.length, from: got[0], to: got[got.length - 1],
          ordered: got.every((seq, i) => i === 0 || seq === got[i - 1] + 1),
          dropped: lagged.slice(lags).reduce((a, b) => a + b, 0),
        });
        first += count;
      }
      return bursts;
      )JS",
         [app](json r) {
           app.exit(0);
           // What the event broadcast behind the window holds: the 2,000 lines, the newest 4,096 of 5,000.
           const long held = static_cast<long>(supervisor::EVENT_BROADCAST_DEPTH);
           // The first burst is expected whole, which holds as long as the depth is above its
           // 2,000 lines.
           ASSERT_GT(held, 2000);
           // The second burst has the numbers 2000 to 6999. With a depth of 4,096 the page gets
           // 2904 to 6999 and a count of 904 dropped.
           const long kept = std::min(5000L, held);
           EXPECT_EQ(
               r,
               (json::array({
                   {{"lines", 2000}, {"from", 0}, {"to", 1999}, {"ordered", true}, {"dropped", 0}},
                   {{"lines", kept}, {"from", 7000 - kept}, {"to", 6999}, {"ordered", true}, {"dropped", 5000 - kept}},
               })));
         });
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Window, EnforcesThePolicyOnThePageItServes) {
  int code = run([](ShellHandle& app) {
    // Tries what the page's policy should stop, one after the other: an inserted inline script,
    // eval, the Function constructor, a remote image and a remote fetch. Each attempt catches its
    // own failure, so the script reaches the end and reports them together.
    page(app, R"JS(
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
      const script = document.createElement("script");
      script.textContent = "window.inlineRan = true;";
      document.head.append(script);
      let evalBlocked = false;
      try { eval("1 + 1"); } catch (e) { evalBlocked = e instanceof EvalError; }
      let functionBlocked = false;
      try { new Function("return 1")(); } catch (e) { functionBlocked = true; }
      const box = document.createElement("div");
      box.setAttribute("style", "width: 37px");
      document.body.append(box);
      const img = new Image();
      const remote = await new Promise((resolve) => {
        img.onload = () => resolve("loaded"); img.onerror = () => resolve("blocked");
        img.src = "http://127.0.0.1:9/x.png";
      });
      let fetchRemote = "loaded";
      try { await fetch("http://127.0.0.1:9/"); } catch (e) { fetchRemote = "blocked"; }
      const own = await fetch("/assets/../index.html");
      const sheet = document.querySelector("link[rel=stylesheet]").href;
      const css = await fetch(sheet);
      await sleep(100);
      return {
        inlineRan: window.inlineRan === true, evalBlocked, functionBlocked,
        styleWidth: box.getBoundingClientRect().width, remote, fetchRemote,
        htmlPolicy: own.headers.get("content-security-policy"),
        cssPolicy: css.headers.get("content-security-policy"),
        violations,
      };)JS",
         [app](json r) {
           EXPECT_EQ(r["inlineRan"], false);
           EXPECT_EQ(r["evalBlocked"], true);
           EXPECT_EQ(r["functionBlocked"], true);
           EXPECT_EQ(r["styleWidth"], 37) << "'unsafe-inline' in style-src lets style attributes work";
           EXPECT_EQ(r["remote"], "blocked");
           EXPECT_EQ(r["fetchRemote"], "blocked");
           ASSERT_TRUE(r["htmlPolicy"].is_string());
           // Inline script is allowed by hash alone, so the inserted script above, whose text
           // matches no listed hash, does not run.
           EXPECT_NE(r["htmlPolicy"].get<std::string>().find("script-src 'self' 'sha256-"), std::string::npos);
           // The policy header goes with the HTML document and not with the stylesheet.
           EXPECT_TRUE(r["cssPolicy"].is_null());
           // A lower limit, since the number of reports can differ with how the engine counts the
           // blocked attempts.
           EXPECT_GE(r["violations"].size(), 2u);
           app.exit(0);
         });
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Window, RefusesNavigationAwayNewWindowsAndScriptsOtherThanTheChannelsReachingTheShell) {
  log::Capture capture;
  int code = run([this](ShellHandle& app) {
    // The script tries each way out in turn: a new window, a navigation, a call posted from a
    // frame, and direct requests to the shell's call address. It listens for a reply in both the
    // page and the frame, because an answer in either would mean that the frame's call got
    // through.
    page(app, R"JS(
      const opened = window.open("varn://localhost/index.html");
      location.href = "https://example.invalid/";
      await sleep(300);
      const frame = document.createElement("iframe");
      frame.src = "/index.html";
      document.body.append(frame);
      await new Promise((r) => frame.addEventListener("load", r));
      let replied = false;
      // Only the frame's call counts: the page's own start-up calls are answered meanwhile.
      const onMessage = (e) => { if (e.data && e.data.varnIpc === "reply" && e.data.id === "f") replied = true; };
      frame.contentWindow.addEventListener("message", onMessage);
      window.addEventListener("message", onMessage);
      frame.contentWindow.postMessage({ varnIpc: "invoke", id: "f", cmd: "echo", args: {} }, "*");
      // Straight to the shell, from the page's own world and from the frame: neither has the key.
      const direct = (w) => w.fetch("varn://localhost/__varn/call", { method: "POST", body: JSON.stringify({ cmd: "echo", args: {} }) })
        .then(async (answer) => answer.status + " " + (await answer.text()), () => "failed");
      const fromPage = await direct(window);
      const fromFrame = await direct(frame.contentWindow);
      await sleep(700);
      return { opened: opened === null, href: location.href, replied, fromPage, fromFrame };
      )JS",
         [this, app](json r) {
           EXPECT_EQ(r["opened"], true);
           EXPECT_EQ(r["href"], "varn://localhost/index.html");
           EXPECT_EQ(r["replied"], false);
           EXPECT_EQ(r["fromPage"], "403 refused");
           EXPECT_EQ(r["fromFrame"], "403 refused");
           // The frame's message and the two direct requests all name "echo", which the handler
           // counts, so zero means that none of them reached it.
           EXPECT_EQ(probe_->calls.load(), 0);
           app.exit(0);
         });
  });
  EXPECT_EQ(code, 0);
  auto refused = capture.find("refused navigation away from the application page");
  // One refusal, for the one attempt to leave. Loading the application's own page in the frame
  // does not add a second.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(*refused[0].field("uri"), "https://example.invalid/");
  EXPECT_GE(capture.find("refused to open a new window").size(), 1u);
}

TEST_F(Window, VetoesACloseWhileBusyAndTellsThePageEachTime) {
  // Set before the window opens, so the close hook vetoes from the start.
  probe_->running = true;
  int code = run([this](ShellHandle& app) {
    // The list is stored on window because the next script has a scope of its own and could not
    // see a local variable of this one.
    page(app, R"JS(
      window.closeEvents = received("varn:close-requested");
      return (await call("plugin:event|listen", { event: "varn:close-requested" })).ok;
      )JS",
         [this, app](json ok) {
           EXPECT_EQ(ok, true);
           // Two requests in a row: the second must be vetoed and announced like the first,
           // although the page has not reacted yet.
           testing::request_close(app);
           testing::request_close(app);
           EXPECT_TRUE(testing::window_open(app));
           page(app, R"JS(
             await until(() => window.closeEvents.length >= 2, 5000);
             await sleep(100);
             return window.closeEvents;)JS",
                [this, app](json events) {
                  EXPECT_EQ(events, (json::array({nullptr, nullptr})));
                  EXPECT_EQ(probe_->close_events.load(), 2);
                  // Has to be cleared before the last request, or the hook would veto that one too
                  // and the loop would go on until the timeout.
                  probe_->running = false;
                  testing::request_close(app);  // nothing active: goes through and ends the loop
                });
         });
  });
  EXPECT_EQ(code, 0) << "the last close went through and ended the loop";
}

TEST_F(Window, EndsWithTheExitCodeAskedFor) {
  // The script never gets its answer: the window is gone first. Its failure comes after this test's
  // loop has ended, in whatever loop runs next, so it must not count as a failure there.
  int code = run([](ShellHandle& app) {
    // Uses run_in_page directly, because page would record the script's failure as a failure of
    // the test.
    testing::run_in_page(app,
                         std::string(testing::kPageCall) + kPrelude + R"JS(return await call("quit", { code: 7 });)JS",
                         [](bool, std::string) {});
  });
  // Seven differs from the 0 of an ordinary end and the 99 of the timeout, so it can come from the
  // page's request alone.
  EXPECT_EQ(code, 7);
}

// The application's window: the one visible toplevel that holds the web view.
// The last visible top-level window that `is` holds for.
GtkWidget* find_toplevel(bool (*is)(GtkWidget* window)) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item; item = item->next) {
    auto* window = GTK_WIDGET(item->data);
    // The search goes on after a match, so the last one in GTK's list wins.
    if (gtk_widget_get_visible(window) && is(window)) found = window;
  }
  // Frees the list alone; the windows in it belong to GTK.
  g_list_free(windows);
  return found;
}

// A GTK dialog is a bin with a child as well, so this finds the application's window reliably just
// while no dialog is open.
GtkWidget* find_app_window() {
  return find_toplevel([](GtkWidget* w) { return GTK_IS_BIN(w) && gtk_bin_get_child(GTK_BIN(w)) != nullptr; });
}

// Presses and releases Tab (with Shift held, Shift+Tab) on the X server's keyboard, as a person
// would: the server sends the keys to the window with the input focus.
void press_tab(bool shift) {
  GtkWidget* window = find_app_window();
  ASSERT_NE(window, nullptr);
  Display* x = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(window));
  // Keys made through XTest go to whichever window has the X input focus, so the focus is set
  // explicitly and does not depend on a window manager.
  XSetInputFocus(x, GDK_WINDOW_XID(gtk_widget_get_window(window)), RevertToParent, CurrentTime);
  // Key codes depend on the server's keyboard map, so they are looked up from the key symbols.
  const KeyCode tab = XKeysymToKeycode(x, XK_Tab);
  const KeyCode shift_key = XKeysymToKeycode(x, XK_Shift_L);
  // Shift goes down before Tab and comes up after it. Left pressed, it would turn the next plain
  // Tab into Shift+Tab.
  if (shift) XTestFakeKeyEvent(x, shift_key, True, CurrentTime);
  XTestFakeKeyEvent(x, tab, True, CurrentTime);
  XTestFakeKeyEvent(x, tab, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(x, shift_key, False, CurrentTime);
  // Xlib buffers requests; without the flush the keys could stay in this process while the page
  // waits for them.
  XFlush(x);
}

// Tab past the page's last control goes on to its first, and Shift+Tab from the first to the
// last: in the window the key would otherwise move focus out of the web view, and no further Tab
// brought it back. The controls are the page's own, as start-up left it.
TEST_F(Window, TabFromTheLastControlGoesOnToTheFirstAndShiftTabBack) {
  int code = run([](ShellHandle& app) {
    GtkWidget* window = find_app_window();
    ASSERT_NE(window, nullptr);
    gtk_window_present(GTK_WINDOW(window));
    // The web view needs GTK's focus within the window, or the keys would not reach the page.
    gtk_widget_grab_focus(gtk_bin_get_child(GTK_BIN(window)));
    // Page side: the controls Tab reaches, and which of them has focus.
    static constexpr const char* kControls = R"JS(
      const controls = () => [...document.querySelectorAll("button, input, select, textarea, a[href], [tabindex]")]
        .filter((c) => c.tabIndex >= 0 && !c.disabled && c.checkVisibility());
      const at = () => controls().indexOf(document.activeElement);
    )JS";
    // Waits until start-up has drawn the sidebar and more than three controls, then puts the focus
    // on the last one as the starting point.
    page(app, std::string(kControls) + R"JS(
      await until(() => document.querySelector(".sidebar") !== null && controls().length > 3);
      controls().at(-1).focus();
      return { count: controls().length, at: at() };)JS",
         [app](json before) {
           ASSERT_GT(before["count"].get<int>(), 3);
           ASSERT_EQ(before["at"], before["count"].get<int>() - 1);
           press_tab(false);
           // Waits for the focus to leave the last control before reporting, since the key travels
           // through the X server and the web process. The list of controls is computed afresh
           // each time and not kept from the earlier script.
           page(app, std::string(kControls) + R"JS(
             await until(() => document.activeElement !== controls().at(-1));
             return { at: at(), body: document.activeElement === document.body };)JS",
                [app](json forward) {
                  EXPECT_EQ(forward["at"], 0) << "Tab from the last control did not go on to the first";
                  // If the focus had dropped to the body, no control would hold it and the index
                  // would be -1.
                  EXPECT_EQ(forward["body"], false);
                  // Starts from the first control, where the Tab before has left the focus.
                  press_tab(true);
                  page(app, std::string(kControls) + R"JS(
                    await until(() => at() !== 0);
                    return { at: at(), last: controls().length - 1 };)JS",
                       [app](json back) {
                         EXPECT_EQ(back["at"], back["last"])
                             << "Shift+Tab from the first control did not go to the last";
                         app.exit(0);
                       });
                });
         });
  });
  EXPECT_EQ(code, 0);
}

GtkWidget* find_file_chooser() {
  // The return type is spelled out because the GTK macro gives a gboolean, while find_toplevel
  // takes a function that returns bool.
  return find_toplevel([](GtkWidget* w) -> bool { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
}

TEST_F(Window, OpensNativeFolderAndSaveDialogsAndAnswersWithTheChoice) {
  const varn::test_support::TempFolder temp("varn-dialog");
  const std::filesystem::path folder = temp.path();
  int code = run([folder](ShellHandle& app) {
    // Answer each dialog as a person would: accept the folder, then cancel the save.
    struct Answers {
      std::filesystem::path folder;
      // 0: the folder dialog has yet to be given its folder; 1: waiting for it to load; 2:
      // accepted, so the next dialog is the save dialog to cancel.
      int step = 0;
    };
    // The page's call stays open until its dialog is answered, so a timer on the loop plays the
    // person, looking for a dialog every 100 ms.
    g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
          auto* answers = static_cast<Answers*>(data);
          GtkWidget* dialog = find_file_chooser();
          if (!dialog) return G_SOURCE_CONTINUE;
          if (answers->step == 0) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), answers->folder.c_str());
            answers->step = 1;
            return G_SOURCE_CONTINUE;
          }
          if (answers->step == 1) {
            // The chooser loads the folder on its own time: accept once it would answer with it.
            char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            // The name is null while the chooser has no selection yet; the timer then tries again
            // at its next tick.
            const bool loaded = name && answers->folder == name;
            g_free(name);
            if (!loaded) return G_SOURCE_CONTINUE;
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
            answers->step = 2;
            return G_SOURCE_CONTINUE;
          }
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
          // Freed in the same tick that removes the timer, so no later tick can use it.
          delete answers;
          return G_SOURCE_REMOVE;
        },
        new Answers{folder});
    page(app, R"JS(
      const chosen = await call("plugin:dialog|open", { directory: true, title: "Choose a server folder" });
      const saved = await call("plugin:dialog|save", { defaultPath: "report.zip",
                                                      filters: [{ name: "Zip", extensions: ["zip"] }] });
      const bad = await call("plugin:dialog|open", { directory: "yes" });
      return { chosen, saved, bad };)JS",
         [app, folder](json r) {
           EXPECT_EQ(r["chosen"]["ok"], true);
           EXPECT_EQ(r["chosen"]["value"], folder.string());
           // Cancelling is not an error: the call succeeds with null in place of a path.
           EXPECT_EQ(r["saved"], (json{{"ok", true}, {"value", nullptr}}));
           EXPECT_EQ(r["bad"]["ok"], false);
           // The wrong type has to be refused before any dialog opens: the timer is gone by now
           // and nothing would answer one.
           EXPECT_NE(r["bad"]["error"].get<std::string>().find("directory"), std::string::npos);
           app.exit(0);
         });
  });
  EXPECT_EQ(code, 0);
}

// The application's own hooks on the real window: the dispatcher behind the channel and the
// close guard reading a supervisor that reports `running`.
TEST_F(Window, HoldsTheCloseWhileTheServerRunsUntilThePageAsksToCloseAfterStopping) {
  // Builds its own application in place of calling run, because run would install the test
  // commands and the test's close hook.
  desktop::AppState::Options options;
  options.save = [](const settings::Settings&) -> platform::IoStatus { return std::nullopt; };
  auto state = std::make_shared<desktop::AppState>(std::nullopt, settings::Settings{}, std::move(options));
  supervisor::LaunchSpec spec;
  spec.java = "/usr/bin/java";
  spec.jar = "server.jar";
  spec.folder = home_;
  auto server = supervisor::new_supervisor(spec);
  // The state is merely set; no process is started. That is enough for the close guard, which goes
  // by the state.
  server->set_state(supervisor::ServerState::running);
  *state->lock_supervisor() = server;

  log::Capture capture;
  Builder builder;
  builder.dialogs().manage(state);
  builder.on_window_event(desktop::handle_window_event);
  builder.invoke_handler(
      desktop::command_handler(std::make_shared<const desktop::CommandTable>(desktop::build_command_table())));
  builder.setup([](ShellHandle& app) {
    testing::when_page_loaded(app, [app] {
      // The unknown call shows that the application's dispatcher words this error the same way as
      // the shell does in the tests above.
      page(app, R"JS(
        window.closeEvents = received("varn:close-requested");
        await call("plugin:event|listen", { event: "varn:close-requested" });
        return await call("x", {});)JS",
           [app](json unknown) {
             EXPECT_EQ(unknown, (json{{"ok", false}, {"error", "Command x not found"}}));
             testing::request_close(app);
             // The accepted call is started but not awaited, because it closes the application and
             // its answer might come too late. The script can then return what it has gathered.
             page(app, R"JS(
               await until(() => window.closeEvents.length >= 1, 5000);
               const events = window.closeEvents.slice();
               const missing = await call("close_after_stopping", {});
               const closing = call("close_after_stopping", { stopServer: false });
               return { events, missing };)JS",
                  [app](json r) {
                    EXPECT_TRUE(testing::window_open(app)) << "the close was held back";
                    EXPECT_EQ(r["events"], json::array({nullptr}));
                    EXPECT_EQ(r["missing"]["ok"], false);
                    EXPECT_NE(r["missing"]["error"].get<std::string>().find("missing required key stopServer"),
                              std::string::npos);
                  });
           });
    });
  });
  Shell application = builder.build(generate_context(AssetTable(embedded_page())));
  int code = application.run();
  // Nothing in this test calls exit itself, so the loop can end with 0 through
  // close_after_stopping.
  EXPECT_EQ(code, 0);
  // Exactly one: the exit asked for by the page does not come back to the guard as another close
  // request.
  EXPECT_EQ(capture.find("close requested while a server is running; asking first").size(), 1u);
  EXPECT_EQ(capture.find("VARN closing").size(), 1u);
  // The page sent stopServer as false, so the application closes without touching the supervisor,
  // although it reports running.
  EXPECT_TRUE(capture.find("stopping the server before closing").empty());
}

// The web process of the page runs its script without the JIT and marks its heap on one thread;
// the server's Java, started from the same window, runs as it would have been started by hand.
TEST_F(Window, AServerStartedFromTheWindowGetsNoneOfTheScriptEngineSwitchesOfTheWebProcess) {
  const std::filesystem::path server = test_support::make_fake_server_folder(home_ / "server");
  desktop::AppState::Options options;
  options.save = [](const settings::Settings&) -> platform::IoStatus { return std::nullopt; };
  auto state = std::make_shared<desktop::AppState>(std::nullopt, settings::Settings{}, std::move(options));
  // The environment blocks of the two processes, read while both run and compared after the loop
  // has ended. Held through a shared pointer, so that the callbacks can fill it in and the test
  // body read it.
  struct Seen {
    std::string java, web;
  };
  auto seen = std::make_shared<Seen>();
  const auto environ_of = [](pid_t pid) {
    // The kernel gives the entries separated by NUL bytes. One more in front lets even the first
    // variable be found as NUL, name, equals sign, so a name that merely ends the same way does
    // not match.
    return '\0' + test_support::slurp("/proc/" + std::to_string(pid) + "/environ");
  };

  Builder builder;
  builder.dialogs().manage(state);
  builder.invoke_handler(
      desktop::command_handler(std::make_shared<const desktop::CommandTable>(desktop::build_command_table())));
  builder.setup([server, seen, environ_of](ShellHandle& app) {
    testing::when_page_loaded(app, [app, server, seen, environ_of] {
      // The server's path is inserted as a dumped JSON string, which brings its own quotes and
      // escapes and so is a valid script literal for any folder name.
      page(app,
           R"JS(
        const events = received("supervisor:event");
        await call("plugin:event|listen", { event: "supervisor:event" });
        const opened = await call("open_server", { path: )JS" +
               json(server.string()).dump() + R"JS( });
        if (!opened.ok) return opened;
        const started = await call("start_server", {});
        if (!started.ok) return started;
        await until(() => events.some((e) => e.type === "spawned"), 30000);
        return events.find((e) => e.type === "spawned") ?? "no spawned event";)JS",
           [app, seen, environ_of](json spawned) {
             // The environment is read here, before the stop below, because its /proc entry
             // disappears with the process. When the script returned an error in place of the
             // event there is no pid, and the check below prints what came instead.
             if (spawned.contains("pid")) seen->java = environ_of(spawned["pid"].get<pid_t>());
             EXPECT_FALSE(seen->java.empty()) << spawned.dump();
             // Linux cuts process names to 15 characters, which costs the web process the last
             // letter of its name; the shortened text matches with or without it.
             for (const auto& [pid, name] : test_support::descendants(::getpid()))
               if (name.find("WebProces") != std::string::npos) seen->web = environ_of(pid);
             // Stops the server before the loop ends, so its process does not outlive the test.
             page(app, R"JS(return await call("stop_server", {});)JS", [app](json stopped) {
               EXPECT_EQ(stopped["ok"], true) << stopped.dump();
               app.exit(0);
             });
           });
    });
  });
  Shell application = builder.build(generate_context(AssetTable(embedded_page())));
  EXPECT_EQ(application.run(), 0);
  using namespace std::string_literals;
  // The web process must have both switches with exactly these values; the server must not have
  // the names at all, whatever the value.
  for (const auto& [name, value] : {std::pair{"JSC_useJIT"s, "false"s}, std::pair{"JSC_numberOfGCMarkers"s, "1"s}}) {
    EXPECT_NE(seen->web.find('\0' + name + '=' + value + '\0'), std::string::npos) << name;
    EXPECT_EQ(seen->java.find('\0' + name + '='), std::string::npos) << name;
  }
  // The s suffix keeps the leading NUL, at which a plain C string would end. Finding PATH also
  // shows that the absences above were checked against a real environment and not an empty text.
  EXPECT_NE(seen->java.find("\0PATH="s), std::string::npos) << "the rest of the environment is passed on";
}

}  // namespace
}  // namespace varn::shell
