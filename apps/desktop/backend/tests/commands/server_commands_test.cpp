// The server commands end to end: varn-headless with the fake Minecraft server and the
// machine's real Java.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/headless_process.hpp"

using namespace varn::desktop::testing_support;
using varn::json::Value;

namespace {

// Takes an unsigned count, so the test that needs a negative limit builds its arguments by hand.
Value limit_args(std::uint64_t n) {
  Value a = Value::object();
  a["limit"] = n;
  return a;
}

// The server's entry in the settings file as it is on disk now (null when absent).
Value entry_on_disk(Headless& app, const std::string& id) {
  // Every call reads and parses the file again, so an entry fetched earlier does not follow later
  // writes. The local keeps the parsed tree alive while the loop holds references into it.
  const Value settings = app.settings();
  for (const auto& e : settings["servers"])
    if (e["id"] == id) return e;
  // Becomes a null Value. Callers that go on to read fields check is_object() first, so that a
  // missing entry fails there and not on a later comparison.
  return nullptr;
}

// Compared with the dump() of an error, so the order of the keys and the compact spacing count as
// much as the words do. The two literals join into one line of JSON.
const char* kNoServer =
    R"({"actions":[],"component":"app","context":{},"explanation":"Open or create a server first, then try again.",)"
    R"("kind":"conflict","operation":"use server","serverId":null,"technical":null,"title":"No server is open"})";

}  // namespace

// Identifies first and opens second, on a data folder that starts out empty: only in that order
// does the missing settings file show that identifying left nothing behind. The later steps then
// read the entry that opening created.
TEST(ServerCommands, IdentifyAndOpenAnswerTheSummaryWithItsJavaChoice) {
  ScratchDir dir("open");
  fs::path server = make_fake_server(dir.path(), "My Server", "eula=true");
  Headless app(dir.path() / "data");

  Value preview = app.call("identify_server", path_args(server));
  ASSERT_EQ(preview["ok"], true) << preview.dump();
  // No id yet: the folder gets one when it is opened.
  EXPECT_TRUE(preview["value"]["id"].is_null());
  EXPECT_EQ(preview["value"]["name"], "My Server");
  EXPECT_FALSE(fs::exists(app.settings_file())) << "identifying writes nothing";

  Value opened = app.call("open_server", path_args(server));
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  // A reference into `opened`, which therefore must not be reassigned while `s` and `java` are in
  // use.
  const Value& s = opened["value"];
  // The keys are gathered in the order the answer gives them and compared as a whole list, so a
  // field that is added, dropped or moved fails the test. A change to the summary has to be made
  // here too.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id",           "directory",
                                            "name",         "flavor",
                                            "isProxy",      "supportsPlugins",
                                            "supportsMods", "minecraftVersion",
                                            "build",        "worldName",
                                            "hasWorld",     "pluginCount",
                                            "modCount",     "port",
                                            "maxPlayers",   "motd",
                                            "difficulty",   "viewDistance",
                                            "eula",         "java",
                                            "evidence"}));
  EXPECT_TRUE(s["id"].is_string());
  EXPECT_EQ(s["directory"], server.string());
  EXPECT_EQ(s["name"], "My Server");
  EXPECT_EQ(s["minecraftVersion"], VARN_FAKE_MC_VERSION);
  // The port, the player limit and the message come from the properties that make_fake_server
  // writes (server-port=0, max-players=5). Those set no difficulty, which is why that one is
  // expected to be null.
  EXPECT_EQ(s["port"], 0);
  EXPECT_EQ(s["maxPlayers"], 5);
  EXPECT_EQ(s["motd"], "A fake server");
  EXPECT_TRUE(s["difficulty"].is_null());
  EXPECT_EQ(s["eula"], "accepted");
  const Value& java = s["java"];
  ASSERT_TRUE(java.is_object()) << s.dump();
  EXPECT_EQ(java["required"], 17);
  EXPECT_EQ(java["source"], "declared by the server jar");
  EXPECT_TRUE(java["version"].is_string());
  EXPECT_TRUE(java["home"].is_string());
  EXPECT_TRUE(java["problem"].is_null());
  EXPECT_EQ(java["canInstall"], false);

  // The folder now has an entry with the heap it was opened with.
  const Value entry = entry_on_disk(app, s["id"].get<std::string>());
  ASSERT_TRUE(entry.is_object());
  // The call named no heap, so this is the default. The same 4096 turns up in the launch line of
  // the run test.
  EXPECT_EQ(entry["heapMb"], 4096);

  // Opened again (it never ran) with a heap of its own: the entry keeps that heap.
  Value heap = path_args(server);
  // The same path with one more argument. Getting the same id back shows that the folder was
  // recognised and its entry updated, not joined by a second one.
  heap["heapMb"] = 1024;
  ASSERT_EQ(app.call("open_server", heap)["value"]["id"], s["id"]);
  EXPECT_EQ(entry_on_disk(app, s["id"].get<std::string>())["heapMb"], 1024);

  Value state = app.call("server_state");
  EXPECT_EQ(state["value"].dump(),
            R"({"state":"never_started","label":"Not started yet","canStart":true,"isActive":false})");
}

TEST(ServerCommands, FoldersThatCannotBeOpenedAreRefusedWithTheirOwnWords) {
  ScratchDir dir("refuse");
  fs::path empty = dir.path() / "empty";
  // This folder has to exist, so that its refusal is about what it holds. The other path,
  // "nowhere", is never created and takes the unreadable route.
  fs::create_directories(empty);
  Headless app(dir.path() / "data");

  Value missing = app.call("open_server", path_args(dir.path() / "nowhere"));
  EXPECT_EQ(missing["error"]["title"], "VARN couldn't read that folder");
  EXPECT_EQ(missing["error"]["operation"], "identify server");
  EXPECT_EQ(missing["error"]["context"]["path"], (dir.path() / "nowhere").string());

  Value no_jar = app.call("open_server", path_args(empty));
  EXPECT_EQ(no_jar["error"]["title"], "That folder isn't a Minecraft server");
  EXPECT_EQ(no_jar["error"]["kind"], "notFound");
  // The same empty folder that open_server has just refused: identifying is the more lenient of
  // the two.
  Value preview = app.call("identify_server", path_args(empty));
  EXPECT_EQ(preview["ok"], true) << "a preview shows what could be found";

  // Arguments that don't fit the command are answered with a plain string, not with the error
  // object that has a title, a kind and actions.
  Value arg = app.call("open_server", Value::object());
  EXPECT_EQ(arg["error"],
            "invalid args `path` for command `open_server`: command open_server missing required key path");
}

// One long run in which each step builds on the one before: start, console, refusals while
// running, stop, then opening another folder. Positions in lines() serve as timestamps; they stay
// valid because lines are only ever appended.
TEST(ServerCommands, RunsTheServerFromStartToStopAndKeepsTheRunRecordMeanwhile) {
  ScratchDir dir("run");
  fs::path server = make_fake_server(dir.path(), "run", "eula=true");
  fs::path other = make_fake_server(dir.path(), "other", "eula=true");
  Headless app(dir.path() / "data");
  Value opened = app.call("open_server", path_args(server));
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  const std::string id = opened["value"]["id"];

  // Taken before the request goes out. Events can arrive ahead of the answer, and a mark taken
  // after the call could already lie past them.
  const std::size_t before = app.lines().size();
  Value started = app.call("start_server");
  // The whole answer is compared, id included. Ids count up from 1 and open_server took the first,
  // so another call placed above this one changes the expected number.
  ASSERT_EQ(started.dump(), R"({"id":2,"ok":true,"value":null})");

  long starting = app.wait_event(
      [](const std::string& n, const Value& p) {
        return n == "supervisor:event" && p["type"] == "state_changed" && p["to"] == "starting";
      },
      before);
  long spawned = app.wait_supervisor_event("spawned", before);
  // A time-out gives -1, which must not get through to the indexing of lines() below.
  ASSERT_GE(spawned, 0);
  // The record was saved before the event went out.
  Value entry = entry_on_disk(app, id);
  ASSERT_TRUE(entry["lastRun"].is_object()) << entry.dump();
  EXPECT_EQ(entry["lastRun"]["pid"], app.lines()[spawned]["payload"]["pid"]);
  EXPECT_TRUE(entry["lastRun"]["javaExe"].is_string());
  // The launch line: the two heap arguments, the jar, --nogui and nothing else.
  std::string cmdline = read_text("/proc/" + std::to_string(entry["lastRun"]["pid"].get<int>()) + "/cmdline");
  // The kernel ends each argument with a NUL byte. As spaces they give one searchable line, and
  // the last argument gets a space after it too, so the pattern's closing " --nogui " matches at
  // the very end.
  for (char& c : cmdline)
    if (c == '\0') c = ' ';
  EXPECT_NE(cmdline.find(" -Xms4096M -Xmx4096M -jar " + (server / "server.jar").string() + " --nogui "),
            std::string::npos)
      << cmdline;

  // The three waits all search from `spawned` and not from one another, so the positions they find
  // show the true order and do not assume it.
  long line = app.wait_supervisor_event("line", spawned);
  long boot = app.wait_supervisor_event("boot_progress", spawned);
  long ready = app.wait_supervisor_event("ready", spawned);
  // Has to hold before `ready` is used as a starting point: -1 would turn into a huge unsigned
  // index and the later waits would find nothing.
  ASSERT_GE(ready, 0);
  EXPECT_LT(starting, spawned);
  // The chain also catches time-outs. `spawned` is known to be at least 0, so a `line` of -1 fails
  // here and a `boot` of -1 fails in the next comparison.
  EXPECT_LT(spawned, line);
  EXPECT_LT(line, boot);
  EXPECT_LT(boot, ready);
  long running = app.wait_event(
      [](const std::string& n, const Value& p) {
        return n == "supervisor:event" && p["type"] == "state_changed" && p["to"] == "running";
      },
      spawned);
  EXPECT_GT(running, boot);
  EXPECT_EQ(app.call("server_state")["value"]["label"], "Online");

  // Console commands reach the server as given.
  Value cmd = Value::object();
  cmd["command"] = "say hello there";
  EXPECT_EQ(app.call("send_command", cmd)["value"], nullptr);
  ASSERT_GE(app.wait_event(
                [](const std::string& n, const Value& p) {
                  return n == "supervisor:event" && p["type"] == "line" &&
                         p["text"].get<std::string>().find("[Server] hello there") != std::string::npos;
                },
                ready),
            0);
  // Neither trimmed nor refused: an empty command is an empty line.
  cmd["command"] = "";
  EXPECT_EQ(app.call("send_command", cmd)["value"], nullptr);
  cmd["command"] = "  list  ";
  EXPECT_EQ(app.call("send_command", cmd)["value"], nullptr);
  // The reply to the last command shows that the server has read its input this far, so stdin.log
  // is not looked at too early.
  ASSERT_GE(app.wait_event(
                [](const std::string& n, const Value& p) {
                  return n == "supervisor:event" && p["type"] == "line" &&
                         p["text"].get<std::string>().find("players online") != std::string::npos;
                },
                ready),
            0);
  // One line for each command, byte for byte: the empty command is the bare newline between the
  // other two, and the spaces around "list" are still there.
  EXPECT_NE(read_text(server / "stdin.log").find("say hello there\n\n  list  \n"), std::string::npos)
      << read_text(server / "stdin.log");
  // Written out as it is, this would reach the server as two commands, the second of them a stop.
  // It is refused as a whole, and the checks below still find the server running.
  cmd["command"] = "say one\nstop";
  EXPECT_EQ(app.call("send_command", cmd)["error"]["title"], "That command can't be sent");

  Value backlog = app.call("console_backlog", limit_args(3));
  ASSERT_EQ(backlog["value"].size(), 3u);
  EXPECT_EQ(backlog["value"][0].begin().key(), "seq");
  // Zero asks for no lines and gets an empty list, neither an error nor the whole backlog.
  EXPECT_EQ(app.call("console_backlog", limit_args(0))["value"], Value::array());

  // One server at a time: no second start, no other open.
  Value again = app.call("start_server");
  EXPECT_EQ(again["error"]["title"], "That server is already running");
  // The explanation carries the state's label, "Online" above, in lower case within the sentence.
  EXPECT_EQ(again["error"]["explanation"], "It is currently online.");
  EXPECT_TRUE(again["error"]["technical"].is_null());
  // A perfectly good server folder, as its opening after the stop shows, so the running server is
  // the only reason for this refusal.
  Value refused = app.call("open_server", path_args(other));
  EXPECT_EQ(refused["error"]["title"], "A server is already running");
  EXPECT_EQ(refused["error"]["actions"].dump(), R"([{"label":"Stop the server","remedy":"stopServer"}])");

  const std::size_t before_stop = app.lines().size();
  Value stopped = app.call("stop_server", Value::object());
  EXPECT_EQ(stopped["value"], "Server stopped") << stopped.dump();
  long exited = app.wait_supervisor_event("exited", before_stop);
  ASSERT_GE(exited, 0);
  EXPECT_EQ(app.lines()[exited]["payload"]["outcome"], "clean");
  // Read again from disk, since the copy taken after the spawn still holds the run record.
  entry = entry_on_disk(app, id);
  ASSERT_TRUE(entry.is_object());
  EXPECT_TRUE(entry["lastRun"].is_null()) << entry.dump();
  EXPECT_EQ(app.call("server_state")["value"]["label"], "Stopped");

  // Stopped: the other folder opens now, and a fresh supervisor has no history.
  EXPECT_EQ(app.call("open_server", path_args(other))["ok"], true);
  EXPECT_EQ(app.call("console_backlog", limit_args(10))["value"], Value::array());
  // A server is open here but not running, which is a different error from kNoServer: it comes
  // from the supervisor and not from the app.
  Value not_running = app.call("stop_server");
  EXPECT_EQ(
      not_running["error"].dump(),
      R"({"actions":[],"component":"supervisor","context":{},"explanation":"Start it before sending commands to it.",)"
      R"("kind":"conflict","operation":"command server","serverId":null,"technical":"server is not running",)"
      R"("title":"The server isn't running"})");
}

// Two starts of the same open server, the first with the EULA declined and the second after
// accepting it. The folder is not opened again in between, so accepting has to be enough by
// itself.
TEST(ServerCommands, ADeclinedEulaFailsTheStartWithItsDiagnosisUntilItIsAccepted) {
  ScratchDir dir("eula");
  fs::path server = make_fake_server(dir.path(), "eula", "eula=false");
  Headless app(dir.path() / "data");
  Value opened = app.call("open_server", path_args(server));
  ASSERT_EQ(opened["value"]["eula"], "declined") << opened.dump();

  std::size_t before = app.lines().size();
  ASSERT_EQ(app.call("start_server")["ok"], true);
  long exited = app.wait_supervisor_event("exited", before);
  ASSERT_GE(exited, 0);
  // A copy, because lines() returns a temporary that is gone at the end of the statement.
  const Value report = app.lines()[exited]["payload"];
  EXPECT_EQ(report["outcome"], "startup_failed");
  EXPECT_EQ(report["diagnosis"].dump(), R"({"kind":"eula_not_accepted"})");
  // Searched from before the start and not from `exited`, since the notice is expected ahead of
  // that event.
  long notice = app.wait_event([](const std::string& n, const Value&) { return n == "varn:notice"; }, before);
  ASSERT_GE(notice, 0);
  EXPECT_LT(notice, exited) << "the notice goes out before the event that caused it";
  EXPECT_EQ(app.lines()[notice]["payload"]["tone"], "danger");
  EXPECT_EQ(app.lines()[notice]["payload"]["title"], "Your Minecraft server stopped");
  EXPECT_EQ(app.lines()[notice]["payload"]["body"],
            "Mojang requires you to accept the Minecraft End User License Agreement before a server will run. "
            "The server wrote eula.txt and exited.");
  // A failed start leaves the server startable, which the second start below relies on.
  EXPECT_EQ(app.call("server_state")["value"]["canStart"], true);

  EXPECT_EQ(app.call("accept_eula")["value"], nullptr);
  EXPECT_NE(read_text(server / "eula.txt").find("eula=true"), std::string::npos);
  // Identifying looks at the folder afresh, so this checks what was written to eula.txt and not
  // something remembered from the opening.
  EXPECT_EQ(app.call("identify_server", path_args(server))["value"]["eula"], "accepted");

  before = app.lines().size();
  ASSERT_EQ(app.call("start_server")["ok"], true);
  ASSERT_GE(app.wait_supervisor_event("ready", before), 0);
  Value killed = app.call("kill_server");
  EXPECT_EQ(killed["value"], "Server did not shut down and was force stopped") << killed.dump();
  // The process has ended once this returns, so the log is complete. Reading it needs only the
  // data folder and still works afterwards.
  app.finish();
  EXPECT_NE(app.log_text().find("force-stopping the server at the user's request"), std::string::npos);
  EXPECT_NE(app.log_text().find("the user accepted the Minecraft EULA"), std::string::npos);
}

TEST(ServerCommands, WithoutAnOpenServerTheCommandsSaySoAndRecordNothing) {
  ScratchDir dir("none");
  Headless app(dir.path() / "data");
  // These two have a sensible answer without a server, the initial state and an empty list, so
  // they do not belong in the table of refusals below.
  EXPECT_EQ(app.call("server_state")["value"]["state"], "never_started");
  EXPECT_EQ(app.call("online_players")["value"], Value::array());
  Value cmd = Value::object();
  cmd["command"] = "list";
  for (auto [name, args] : std::vector<std::pair<std::string, Value>>{{"start_server", Value::object()},
                                                                      {"stop_server", Value::object()},
                                                                      {"kill_server", Value::object()},
                                                                      {"send_command", cmd},
                                                                      {"accept_eula", Value::object()},
                                                                      {"console_backlog", limit_args(5)},
                                                                      {"metrics_history", limit_args(5)}}) {
    Value a = app.call(name, args);
    EXPECT_EQ(a["error"].dump(), kNoServer) << name;
  }
  // Set by hand because limit_args would turn -1 into a huge positive number. The error is a
  // string and not the kNoServer object: the bad argument is reported ahead of the missing server.
  Value negative = Value::object();
  negative["limit"] = -1;
  EXPECT_TRUE(app.call("metrics_history", negative)["error"].is_string());
  app.finish();
  const std::string log = app.log_text();
  EXPECT_EQ(log.find("No server is open"), std::string::npos) << log;
  EXPECT_EQ(log.find("force-stopping"), std::string::npos) << "kill without a server logs nothing";
  // accept_eula was refused above like the others, yet its log line is there: it is written
  // whether or not a server is open.
  EXPECT_NE(log.find("the user accepted the Minecraft EULA"), std::string::npos);
}

// Two runs of the harness share one data folder, and the second sees only what the first left on
// disk. The inner block ends the first process before the next one starts.
TEST(CloseAfterStopping, StopsTheServerAndEndsWithNoRunRecordLeftForTheNextRun) {
  ScratchDir dir("close-stop");
  fs::path server = make_fake_server(dir.path(), "close", "eula=true");
  {
    Headless app(dir.path() / "data");
    Value opened = app.call("open_server", path_args(server));
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    const std::string id = opened["value"]["id"];
    const std::size_t before = app.lines().size();
    ASSERT_EQ(app.call("start_server")["ok"], true);
    ASSERT_GE(app.wait_supervisor_event("ready", before), 0);
    // Shows that there was a run record, so that the null after closing means it was cleared and
    // not that it was never written.
    ASSERT_TRUE(entry_on_disk(app, id)["lastRun"].is_object());
    Value closed = app.call("close_after_stopping", Value{{"stopServer", true}});
    EXPECT_EQ(closed["ok"], true) << closed.dump();
    // Waits for the process to end, so the entry is checked in its final state, just as the next
    // run will find it.
    app.finish();
    EXPECT_TRUE(entry_on_disk(app, id)["lastRun"].is_null());
  }
  Headless next(dir.path() / "data");
  EXPECT_EQ(next.call("reconcile_servers")["value"], Value::array()) << "nothing was left running";
}
