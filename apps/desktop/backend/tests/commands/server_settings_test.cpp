// Launch settings, the recent-server list and server.properties editing, end to end through
// varn-headless with the fake server and the machine's real Java.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "commands/setup_support.hpp"
#include "varn/platform/proc_info.hpp"

using namespace varn::desktop::testing_support;
using varn::json::Value;

namespace {

// Builds an argument object from key and value pairs. The members of an initializer list are
// constant, so the values are copied in.
Value args(std::initializer_list<std::pair<const char*, Value>> members) {
  Value a = Value::object();
  for (const auto& [k, v] : members) a[k] = v;
  return a;
}

// Both keys are always sent. A null Java path asks for the automatic choice and also removes an
// earlier pin.
Value heap_args(std::uint32_t heap, Value java = nullptr) { return args({{"heapMb", heap}, {"javaPath", java}}); }

// The complete answer of the commands that need an open server, compared as dumped text, so an
// extra member or a change in any field fails the tests that use it.
const char* kNoServer =
    R"({"actions":[],"component":"app","context":{},"explanation":"Open or create a server first, then try again.",)"
    R"("kind":"conflict","operation":"use server","serverId":null,"technical":null,"title":"No server is open"})";

// Finds an entry by the exact text of its folder and gives null when there is none, so callers
// have to use the same spelling the server was opened with.
Value entry_on_disk(Headless& app, const fs::path& dir) {
  // Kept in a local, because looping straight over a member of a temporary would leave the loop
  // reading a destroyed object.
  const Value settings = app.settings();
  for (const auto& e : settings["servers"])
    if (e["directory"] == dir.string()) return e;
  return nullptr;
}

Value save(Headless& app, Value changes) { return app.call("save_server_properties", args({{"changes", changes}})); }

}  // namespace

// Walks through the settings in order: no server open, the values first shown, the bounds of the
// heap, then the Java pin. Each accepted change is checked both in the answer and in the saved
// entry, since the server is opened again from what was saved.
TEST(LaunchSettings, HeapIsCheckedAgainstTheMachinesMemoryAndAChangeReopensTheServer) {
  ScratchDir dir("launch");
  fs::path server = make_fake_server(dir.path(), "srv", "eula=true");
  ScopedEnv env;
  // Fixes the memory at 8192 MB, so the upper bound tested below does not depend on the machine
  // that runs the test.
  env.set("VARN_TEST_MACHINE_MEMORY_MB", "8192");
  Headless app(dir.path() / "data");
  EXPECT_EQ(app.call("launch_settings")["error"].dump(), kNoServer);
  EXPECT_EQ(app.call("set_launch_settings", heap_args(1024))["error"].dump(), kNoServer);
  ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);

  Value shown = app.call("launch_settings")["value"];
  EXPECT_EQ(keys_of(shown),
            (std::vector<std::string>{"heapMb", "javaPath", "javaInUse", "canEdit", "machineMemoryMb"}));
  // Nothing has set a heap yet, so this is the value a newly opened server starts with. The test
  // with a running server finds the same 4096 without a fixed memory size.
  EXPECT_EQ(shown["heapMb"], 4096);
  EXPECT_TRUE(shown["javaPath"].is_null());
  ASSERT_TRUE(shown["javaInUse"].is_string());
  // Remembered as the automatic choice, to compare with what is in use after a pin to a missing
  // file.
  const std::string java_in_use = shown["javaInUse"];
  EXPECT_EQ(shown["canEdit"], true);
  EXPECT_EQ(shown["machineMemoryMb"], 8192);

  struct Case {
    std::uint32_t heap;
    const char* title;  // nullptr: accepted
    const char* explanation;
  };
  // Tests both sides of each bound: 511 and 512, 8192 and 8193. The refused 8193 MB is 8.0 GB once
  // rounded to one decimal, which is why the text names the same size twice. Leaving 2 GB free is
  // only advice, as the full 8192 is accepted. The accepted cases come last and leave 8192 in
  // place.
  const Case cases[] = {
      {511, "That's not enough memory", "A Minecraft server needs at least 512 MB to start."},
      {8193, "That's more memory than this computer has",
       "You asked for 8.0 GB but this computer has 8.0 GB in total. Windows and Minecraft both need some, so leave "
       "at least 2 GB free."},
      {512, nullptr, nullptr},
      {8192, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Value answer = app.call("set_launch_settings", heap_args(c.heap));
    // An accepted change answers with the server's summary and has already been written when the
    // answer comes, so the entry can be read from disk at once.
    if (!c.title) {
      ASSERT_EQ(answer["ok"], true) << c.heap << answer.dump();
      EXPECT_EQ(answer["value"]["directory"], server.string());
      EXPECT_EQ(entry_on_disk(app, server)["heapMb"], c.heap);
      continue;
    }
    EXPECT_EQ(answer["error"]["title"], c.title) << c.heap;
    EXPECT_EQ(answer["error"]["explanation"], c.explanation) << c.heap;
    EXPECT_EQ(answer["error"]["kind"], "invalid");
    EXPECT_EQ(answer["error"]["component"], "supervisor");
    EXPECT_EQ(answer["error"]["operation"], "change launch settings");
    EXPECT_EQ(answer["error"]["actions"], Value::array());
  }
  // A refused heap changed nothing: the last accepted one stands.
  EXPECT_EQ(app.call("launch_settings")["value"]["heapMb"], 8192);

  // A pin to a file that is not there is stored as given; the re-opened server keeps the automatic choice.
  const std::string missing_java = (dir.path() / "no-such-java").string();
  ASSERT_EQ(app.call("set_launch_settings", heap_args(2048, missing_java))["ok"], true);
  shown = app.call("launch_settings")["value"];
  EXPECT_EQ(shown["javaPath"], missing_java);
  // The pin and the Java in use are separate values: the first is what was asked for, the second
  // what the server would run with.
  EXPECT_EQ(shown["javaInUse"], java_in_use);
  EXPECT_EQ(entry_on_disk(app, server)["javaPath"], missing_java);
  // A pin to a real file is the Java the fresh supervisor runs; null removes it again.
  ASSERT_EQ(app.call("set_launch_settings", heap_args(2048, VARN_JAVA))["ok"], true);
  EXPECT_EQ(app.call("launch_settings")["value"]["javaInUse"], VARN_JAVA);
  ASSERT_EQ(app.call("set_launch_settings", heap_args(2048))["ok"], true);
  EXPECT_TRUE(app.call("launch_settings")["value"]["javaPath"].is_null());
  EXPECT_TRUE(entry_on_disk(app, server)["javaPath"].is_null());

  // A missing key fails while the arguments are decoded, so the error is plain text and not an
  // object with a title. The Java path is missing too, but only the heap is named.
  Value missing_heap = app.call("set_launch_settings", Value::object());
  EXPECT_EQ(missing_heap["error"],
            "invalid args `heapMb` for command `set_launch_settings`: command set_launch_settings missing required key "
            "heapMb");
  app.finish();
  EXPECT_NE(app.log_text().find("That's more memory than this computer has"), std::string::npos)
      << "refusals are recorded";
}

TEST(LaunchSettings, WithoutAKnownMemoryOnlyTheLowerBoundHolds) {
  ScratchDir dir("launch-unknown");
  fs::path server = make_fake_server(dir.path(), "srv", "eula=true");
  ScopedEnv env;
  // Makes the program behave as on a machine whose memory cannot be found out. It then reports 0,
  // which stands for unknown and must not be taken as an upper bound.
  env.set("VARN_TEST_MACHINE_MEMORY_MB", "unknown");
  Headless app(dir.path() / "data");
  ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);
  EXPECT_EQ(app.call("launch_settings")["value"]["machineMemoryMb"], 0);
  // About 4 TB, which a comparison with the reported 0 would refuse.
  EXPECT_EQ(app.call("set_launch_settings", heap_args(4'000'000))["ok"], true);
  EXPECT_EQ(app.call("set_launch_settings", heap_args(511))["error"]["title"], "That's not enough memory");
}

// Needs a server that is really running, so it waits for ready before asking. After the stop the
// same settings have to be open to change again, without opening the server anew.
TEST(LaunchSettings, AreRefusedWhileTheServerRunsBeforeAnyHeapCheck) {
  ScratchDir dir("launch-running");
  fs::path server = make_fake_server(dir.path(), "srv", "eula=true");
  Headless app(dir.path() / "data");
  ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);
  // Counted before the start, so the wait finds the event even when it comes before start_server
  // has answered.
  std::size_t before = app.lines().size();
  ASSERT_EQ(app.call("start_server")["ok"], true);
  ASSERT_GE(app.wait_supervisor_event("ready", before), 0);

  EXPECT_EQ(app.call("launch_settings")["value"]["canEdit"], false);
  // A heap of 100 MB is below the minimum of 512 and would be refused on its own. Getting "Stop
  // the server first" instead shows that the running state is checked before the heap.
  Value refused = app.call("set_launch_settings", heap_args(100));
  EXPECT_EQ(
      refused["error"].dump(),
      R"({"actions":[{"label":"Stop the server","remedy":"stopServer"}],"component":"supervisor","context":{},)"
      R"("explanation":"Memory and Java are chosen when the server starts, so they can only be changed while it is stopped.",)"
      R"("kind":"conflict","operation":"change launch settings","serverId":null,"technical":null,)"
      R"("title":"Stop the server first"})");
  EXPECT_EQ(entry_on_disk(app, server)["heapMb"], 4096) << "a refusal writes nothing";

  before = app.lines().size();
  ASSERT_EQ(app.call("stop_server")["ok"], true);
  // The exited event is awaited as well as the answer to stop_server, because the settings open up
  // again only once the server has ended.
  ASSERT_GE(app.wait_supervisor_event("exited", before), 0);
  EXPECT_EQ(app.call("launch_settings")["value"]["canEdit"], true);
  EXPECT_EQ(app.call("set_launch_settings", heap_args(1024))["ok"], true);
}

// The list depends on the machine, so the test checks the fields of every entry but looks for only
// one known runtime, the Java the tests themselves use.
TEST(ListJava, ListsTheMachinesRuntimesWithTheirFields) {
  ScratchDir dir("java");
  Headless app(dir.path() / "data");
  Value list = app.call("list_java")["value"];
  ASSERT_TRUE(list.is_array());
  ASSERT_FALSE(list.empty()) << "the machine has OpenJDK 17";
  for (const auto& j : list)
    EXPECT_EQ(keys_of(j),
              (std::vector<std::string>{"home", "java_exe", "version", "vendor", "arch", "is_jdk", "source"}));
  // The paths are compared as files and not as text, so a runtime listed under another path to the
  // same program, such as a symbolic link, still counts.
  bool found = false;
  for (const auto& j : list)
    if (fs::equivalent(j["java_exe"].get<std::string>(), VARN_JAVA)) found = j["version"]["major"] == 17;
  EXPECT_TRUE(found) << list.dump();
}

// Starts from a settings file written by hand, then follows one list through a rename and two
// removals, checking the answers and the saved file.
TEST(RecentServers, AreListedNewestFirstWithWhetherTheirFoldersExist) {
  ScratchDir dir("recent");
  fs::path a = dir.path() / "a", b = dir.path() / "b", gone = dir.path() / "gone", file = dir.path() / "file";
  fs::create_directories(a);
  fs::create_directories(b);
  write_text(file, "not a folder");
  varn::settings::Settings s;
  // The entries are stored out of order on purpose. By last opening they sort as 300, 200, 100,
  // 100, and the two equal ones keep their stored order, A before B. The folder "gone" is never
  // created, and "file" exists but is not a folder, so both have to be shown as missing.
  s.servers = {server_entry("srv-a", a, "A", 100), server_entry("srv-gone", gone, "Gone", 300),
               server_entry("srv-b", b, "B", 100), server_entry("srv-file", file, "File", 200)};
  // Only A gets a heap, so the list has to show a number for one server and null for another.
  s.servers[0].heap_mb = 2048;
  write_settings(dir.path() / "data", s);
  Headless app(dir.path() / "data");

  Value list = app.call("list_recent_servers")["value"];
  ASSERT_EQ(list.size(), 4u) << list.dump();
  EXPECT_EQ(keys_of(list[0]),
            (std::vector<std::string>{"id", "directory", "name", "heapMb", "lastOpenedMs", "exists"}));
  std::vector<std::string> order;
  // Joins the id with a plus or minus for whether the folder exists, so one comparison checks the
  // order and the flags together.
  for (const auto& r : list) order.push_back(r["id"].get<std::string>() + (r["exists"] == true ? "+" : "-"));
  EXPECT_EQ(order, (std::vector<std::string>{"srv-gone-", "srv-file-", "srv-a+", "srv-b+"}));
  EXPECT_EQ(list[2]["heapMb"], 2048);
  EXPECT_TRUE(list[3]["heapMb"].is_null());
  EXPECT_EQ(list[3]["lastOpenedMs"], 100);

  // The name holds a space, a tab and the ideographic space U+3000, so blank has to include white
  // space outside ASCII.
  Value blank = app.call("rename_server", args({{"path", b.string()}, {"name", " \t\u3000"}}));
  EXPECT_EQ(blank["error"]["title"], "A server needs a name");
  EXPECT_EQ(blank["error"]["explanation"], "Type something for VARN to call it.");
  // The spaces around the name are dropped before it is saved, as the list shows "Bee" below.
  EXPECT_EQ(app.call("rename_server", args({{"path", b.string()}, {"name", "  Bee  "}}))["value"], nullptr);
  // B was last with a time of 100 and now stands ahead of the 300 of the missing server, so the
  // rename must have set a newer time.
  list = app.call("list_recent_servers")["value"];
  EXPECT_EQ(list[0]["id"], "srv-b") << "a rename counts as opening it";
  EXPECT_EQ(list[0]["name"], "Bee");

  EXPECT_EQ(app.call("forget_server", path_args(gone))["value"], nullptr);
  // Forgetting a folder that was never on the list succeeds in the same way and removes nothing:
  // the four entries go down to three through the call before it.
  EXPECT_EQ(app.call("forget_server", path_args(dir.path() / "never-known"))["value"], nullptr);
  EXPECT_EQ(app.call("list_recent_servers")["value"].size(), 3u);
  EXPECT_EQ(app.settings()["servers"].size(), 3u);

  // With no servers folder chosen in the settings, the default is a folder named "VARN Servers"
  // inside the data folder.
  EXPECT_EQ(app.call("default_server_location")["value"], ((dir.path() / "data") / "VARN Servers").string());
  app.finish();
  EXPECT_NE(app.log_text().find("removed a server from the list (nothing deleted)"), std::string::npos);
}

TEST(RecentServers, DefaultLocationIsTheChosenServersFolderEvenWhenMissing) {
  ScratchDir dir("recent-dir");
  varn::settings::Settings s;
  // Only the setting is written and the folder is never made, so the answer has to come from the
  // setting alone, with no fallback to the data folder.
  s.app.servers_dir = dir.path() / "elsewhere";
  write_settings(dir.path() / "data", s);
  Headless app(dir.path() / "data");
  EXPECT_EQ(app.call("default_server_location")["value"], (dir.path() / "elsewhere").string());
}

// Comparing folders as text would let another spelling through, so the running server is asked for
// in four ways. After it has stopped, the same command removes it and closes it.
TEST(ForgetServer, RefusesTheRunningServerUnderAnySpellingOfItsFolder) {
  ScratchDir dir("forget");
  fs::path server = make_fake_server(dir.path(), "srv", "eula=true");
  fs::create_directory_symlink(server, dir.path() / "link");
  Headless app(dir.path() / "data");
  ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);
  std::size_t before = app.lines().size();
  ASSERT_EQ(app.call("start_server")["ok"], true);
  ASSERT_GE(app.wait_supervisor_event("ready", before), 0);

  // The folder itself, then a trailing slash, a way through ".." and a symbolic link. All four
  // lead to the same folder, and each has to be recognised as the running server.
  for (const fs::path& spelling :
       {server, fs::path(server.string() + "/"), dir.path() / "srv" / ".." / "srv", dir.path() / "link"}) {
    Value refused = app.call("forget_server", path_args(spelling));
    EXPECT_EQ(refused["error"]["title"], "That server is running") << spelling;
    EXPECT_EQ(refused["error"]["explanation"], "Stop it before removing it from VARN's list.");
    EXPECT_EQ(refused["error"]["actions"].dump(), R"([{"label":"Stop the server","remedy":"stopServer"}])");
  }
  // After four refusals the entry is still there.
  EXPECT_EQ(app.settings()["servers"].size(), 1u);

  before = app.lines().size();
  ASSERT_EQ(app.call("stop_server")["ok"], true);
  // Waits until the process has ended, since the server counts as running until then and the next
  // call would be refused.
  ASSERT_GE(app.wait_supervisor_event("exited", before), 0);
  EXPECT_EQ(app.call("forget_server", path_args(server))["value"], nullptr);
  EXPECT_EQ(app.settings()["servers"].size(), 0u);
  // Forgetting the open server closes it, so no later start can put it back on the list.
  EXPECT_EQ(app.call("server_state")["value"]["state"], "never_started");
  // The start is refused because no server is open any more, not because the server is missing
  // from the list.
  EXPECT_EQ(app.call("start_server")["error"].dump(), kNoServer);
  EXPECT_EQ(app.settings()["servers"].size(), 0u);
  EXPECT_EQ(app.call("list_recent_servers")["value"], Value::array());
}

// Shows how the file and the fixed catalogue are joined: the catalogue decides which rows there
// are and in what order, while the file only supplies values.
TEST(ServerProperties, ShowsTheWholeCatalogueWithTheFilesValues) {
  ScratchDir dir("props-show");
  fs::path server = make_fake_server(dir.path(), "srv", "eula=true");
  // Holds a key twice, a value the save command would refuse, and rcon.port, which is not in the
  // catalogue and so must not get a row.
  write_text(server / "server.properties",
             "#Minecraft server properties\npvp=false\nmotd=Hello there\nrcon.port=25575\npvp=true\nhardcore=yes\n");
  Headless app(dir.path() / "data");
  EXPECT_EQ(app.call("server_properties")["error"].dump(), kNoServer);
  ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);

  Value views = app.call("server_properties")["value"];
  // An ASSERT, because the loop below indexes the list of expected keys by the number of rows
  // received.
  ASSERT_EQ(views.size(), 31u);
  // The order counts as well as the names: the loop compares row by row, so two settings that
  // changed places would fail.
  const std::vector<std::string> keys = {"level-name",
                                         "level-seed",
                                         "gamemode",
                                         "difficulty",
                                         "hardcore",
                                         "pvp",
                                         "allow-nether",
                                         "spawn-monsters",
                                         "spawn-animals",
                                         "generate-structures",
                                         "max-players",
                                         "motd",
                                         "white-list",
                                         "player-idle-timeout",
                                         "allow-flight",
                                         "server-port",
                                         "server-ip",
                                         "online-mode",
                                         "network-compression-threshold",
                                         "enable-query",
                                         "enable-rcon",
                                         "view-distance",
                                         "simulation-distance",
                                         "entity-broadcast-range-percentage",
                                         "max-tick-time",
                                         "sync-chunk-writes",
                                         "spawn-protection",
                                         "enable-command-block",
                                         "op-permission-level",
                                         "enforce-secure-profile",
                                         "broadcast-console-to-ops"};
  // Filled while the order is checked, so the checks after it can look up a row by its key.
  std::map<std::string, Value> by_key;
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i]["key"], keys[i]);
    by_key[keys[i]] = views[i];
  }
  EXPECT_EQ(by_key["pvp"]["value"], "true") << "the last line with the key, the one the server reads";
  EXPECT_EQ(by_key["hardcore"]["value"], "yes") << "shown as stored";
  EXPECT_EQ(by_key["motd"]["value"], "Hello there");
  EXPECT_EQ(by_key["level-name"]["value"], "world") << "default when absent";
  // One row is compared whole, to pin every member and its text. The file has no server-port line,
  // so the value equals the default, 25565.
  EXPECT_EQ(
      by_key["server-port"].dump(),
      R"({"key":"server-port","label":"Port","description":"The port players connect to. Changing it means )"
      R"(everyone has to include the new port in the address.","category":"Network","kind":{"type":"integer",)"
      R"("min":1,"max":65535},"default":"25565","recommendation":"25565 is the default players' clients assume.",)"
      R"("value":"25565"})");
  EXPECT_EQ(by_key["difficulty"]["kind"].dump(), R"({"type":"choice","options":["peaceful","easy","normal","hard"]})");
  // The lower bound is -1 and not 0; the save test stores that value for this setting.
  EXPECT_EQ(by_key["network-compression-threshold"]["kind"].dump(), R"({"type":"integer","min":-1,"max":1500})");
  EXPECT_EQ(by_key["level-seed"]["kind"].dump(), R"({"type":"text"})");
  EXPECT_EQ(by_key["level-seed"]["default"], "");
  // Null means there is no recommendation. The default of the same setting is an empty text, which
  // is a real value and not a missing one.
  EXPECT_TRUE(by_key["level-seed"]["recommendation"].is_null());
  EXPECT_EQ(by_key["sync-chunk-writes"]["category"], "Performance");
}

// Sends one change at a time to the same open server, so accepted cases build on each other in the
// file while refused ones have to leave it exactly as it was.
TEST(SaveServerProperties, ChecksEachValueWithItsSettingsRuleAndWording) {
  ScratchDir dir("props-check");
  fs::path server = make_fake_server(dir.path(), "srv", "eula=true");
  const std::string original = "#keep me\nmax-players=5\n";
  write_text(server / "server.properties", original);
  Headless app(dir.path() / "data");
  ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);

  struct Case {
    const char* key;
    const char* value;
    const char* refusal;            // nullptr: accepted
    const char* written = nullptr;  // the line's value in the file, when it differs from what was sent
  };
  // The number with twenty digits fits no 64-bit integer, so it is refused as not whole and not as
  // out of range. On and off have to be written exactly "true" or "false". A number may have
  // spaces around it or a plus sign, and is stored that way. The file escapes the leading space of
  // " 25 " with a backslash, since a properties reader would otherwise skip it.
  const Case cases[] = {
      {"max-players", "25.0", "Maximum players has to be a whole number."},
      {"max-players", "", "Maximum players has to be a whole number."},
      {"max-players", "-", "Maximum players has to be a whole number."},
      {"max-players", "99999999999999999999", "Maximum players has to be a whole number."},
      {"max-players", "0", "Maximum players has to be between 1 and 1000."},
      {"server-port", "70000", "Port has to be between 1 and 65535."},
      {"hardcore", "TRUE", "Hardcore has to be on or off."},
      {"hardcore", "on", "Hardcore has to be on or off."},
      {"difficulty", "Hard", "\"Hard\" isn't one of the choices for Difficulty."},
      {"motd", "two\rlines", "Server list message can't contain a line break."},
      {"level-name", "../../x", "World folder has to be a plain folder name, without \"/\", \"\\\" or \"..\"."},
      {"level-name", "/srv/world", "World folder has to be a plain folder name, without \"/\", \"\\\" or \"..\"."},
      {"level-name", "..", "World folder has to be a plain folder name, without \"/\", \"\\\" or \"..\"."},
      {"max-players", " 25 ", nullptr, "\\ 25 "},
      {"max-players", "+25", nullptr},
      {"network-compression-threshold", "-1", nullptr},
      {"max-tick-time", "-1", nullptr},
      {"level-seed", "", nullptr},
      {"level-name", "world..old", nullptr},
      {"difficulty", "hard", nullptr},
      {"hardcore", "true", nullptr},
  };
  for (const Case& c : cases) {
    // Read again in each round, because the accepted cases change the file.
    const std::string before = read_text(server / "server.properties");
    Value changes = Value::object();
    changes[c.key] = c.value;
    Value answer = save(app, changes);
    if (c.refusal) {
      EXPECT_EQ(answer["error"]["title"], "That setting can't be saved") << c.key << "=" << c.value;
      EXPECT_EQ(answer["error"]["explanation"], c.refusal) << c.key << "=" << c.value;
      EXPECT_EQ(answer["error"]["kind"], "invalid");
      EXPECT_EQ(answer["error"]["operation"], "save server.properties");
      EXPECT_EQ(read_text(server / "server.properties"), before) << "nothing written";
    } else {
      ASSERT_EQ(answer["ok"], true) << c.key << "=" << c.value << answer.dump();
      // Ending the line with a line break makes the search cover the whole value, so
      // "max-players=+25" would not be found in a longer number.
      const std::string line = std::string(c.key) + "=" + (c.written ? c.written : c.value) + "\n";
      EXPECT_NE(read_text(server / "server.properties").find(line), std::string::npos) << "stored exactly as sent";
    }
  }

  // An unknown key refuses the whole save, however many valid entries came first.
  const std::string before = read_text(server / "server.properties");
  // The valid entry is what gives the check its meaning: if entries were written one by one,
  // max-players would already be 10 in the file when rcon.port is refused.
  Value changes = Value::object();
  changes["max-players"] = "10";
  changes["rcon.port"] = "25575";
  Value unknown = save(app, changes);
  EXPECT_EQ(
      unknown["error"].dump(),
      R"({"actions":[],"component":"settings","context":{"key":"rcon.port"},)"
      R"("explanation":"VARN only edits settings it understands, so it cannot write something Minecraft would refuse to start with.",)"
      R"("kind":"invalid","operation":"save server.properties","serverId":null,"technical":null,)"
      R"("title":"That isn't a setting VARN can change"})");
  EXPECT_EQ(read_text(server / "server.properties"), before);

  // The number 10 in place of the text "10" fails while the arguments are decoded, so the answer
  // is a plain text and not the wording of a setting's rule.
  Value not_text = save(app, args({{"max-players", 10}}));
  EXPECT_TRUE(not_text["error"].is_string()) << not_text.dump();
}

// Compares the file byte for byte after a save, so any line that was reformatted, moved or lost
// shows up.
TEST(SaveServerProperties, KeepsEveryOtherLineAndAnswersTheRefreshedSummary) {
  ScratchDir dir("props-keep");
  fs::path server = make_fake_server(dir.path(), "srv", "eula=true");
  // Mixes the forms a properties file can have: comments, an empty line, a key outside the
  // catalogue, a repeated key whose second line ends in a carriage return and line feed, a value
  // continued on the next line, and a key separated by a space. The port of 0 is outside the
  // accepted range, yet it has to survive because nobody changes it.
  write_text(server / "server.properties",
             "#Minecraft server properties\n#Sun Jan 01 00:00:00 UTC 2024\n\nrcon.password=s3cret\n"
             "max-players=5\npvp=true\nserver-port=0\npvp=false\r\nmotd=Old \\\n   line\ndifficulty hard\n"
             "level-name=first\nlevel-name second\n");
  Headless app(dir.path() / "data");
  ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);

  Value changes = Value::object();
  // The three changes take different paths: max-players replaces its only line, pvp replaces the
  // last of two, and white-list has no line yet and is added at the end.
  changes["max-players"] = " 25 ";
  changes["pvp"] = "true";
  changes["white-list"] = "true";
  Value saved = save(app, changes);
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  // Only the lines set are written afresh (the last pvp, the one the server reads); the
  // continued motd, the space-separated difficulty and the line ends stay as they were.
  EXPECT_EQ(read_text(server / "server.properties"),
            "#Minecraft server properties\n#Sun Jan 01 00:00:00 UTC 2024\n\nrcon.password=s3cret\n"
            "max-players=\\ 25 \npvp=true\nserver-port=0\npvp=true\r\nmotd=Old \\\n   line\ndifficulty hard\n"
            "level-name=first\nlevel-name second\nwhite-list=true\n");
  // The file now holds the value with its spaces, and the summary still reads it as the number 25.
  EXPECT_EQ(saved["value"]["maxPlayers"], 25) << "the summary reads the file after the write";
  // The backslash joins the two lines and the spaces that begin the second are dropped, so "Old "
  // and "line" give "Old line".
  EXPECT_EQ(saved["value"]["motd"], "Old line");
  EXPECT_EQ(saved["value"]["difficulty"], "hard");
  EXPECT_EQ(saved["value"]["worldName"], "second") << "the level-name the server uses";
  EXPECT_TRUE(saved["value"]["id"].is_string());
  EXPECT_EQ(saved["value"]["name"], "srv");

  // An empty save writes the file back as rendered; a missing file is created.
  ASSERT_EQ(save(app, Value::object())["ok"], true);
  // Removed while the server is open, so the save cannot rely on a file it saw earlier. The new
  // file holds just the one line, with no comment header and no defaults.
  fs::remove(server / "server.properties");
  ASSERT_EQ(save(app, args({{"max-players", "10"}}))["ok"], true);
  EXPECT_EQ(read_text(server / "server.properties"), "max-players=10\n");
  app.finish();
  EXPECT_NE(app.log_text().find("server.properties updated"), std::string::npos);
}

// A save has to read the file first to keep its other lines, so it fails in the same way as
// showing it and names the reading as the operation.
TEST(ServerProperties, AFileThatIsNotUtf8CannotBeShownOrSaved) {
  ScratchDir dir("props-bad");
  fs::path server = make_fake_server(dir.path(), "srv", "eula=true");
  Headless app(dir.path() / "data");
  ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);
  // The byte E9 announces a longer UTF-8 sequence, and the line break after it cannot continue
  // one, so the file is not valid text.
  const std::string bad = "motd=caf\xe9\n";
  write_text(server / "server.properties", bad);
  for (Value answer : {app.call("server_properties"), save(app, args({{"max-players", "10"}}))}) {
    EXPECT_EQ(answer["error"]["title"], "VARN couldn't read the server's settings") << answer.dump();
    EXPECT_EQ(answer["error"]["kind"], "corrupt");
    EXPECT_EQ(answer["error"]["operation"], "read server.properties");
    EXPECT_EQ(
        answer["error"]["actions"].dump(),
        R"([{"label":"Open server folder","remedy":"openServerFolder"},{"label":"Show technical details","remedy":"showDetails"}])");
    EXPECT_TRUE(answer["error"]["technical"].is_string());
  }
  // The bytes are the same after the failed save, so the odd value was not replaced or dropped.
  EXPECT_EQ(read_text(server / "server.properties"), bad);
}

namespace {

// A program started outside varn-headless, as a server left from an earlier run would be.
struct Detached {
  // Owned by the test and not by varn-headless, so the test can wait for it and see how it ended.
  std::unique_ptr<varn::platform::ChildProcess> child;
  // What an earlier session would have saved about the process: its id, its start time and the
  // Java it ran.
  varn::settings::RunRecord record;
};

// The recorded program is given apart from the one that is started. A test can thus make a record
// that claims Java while the id belongs to something else.
Detached start_detached(const fs::path& program, std::vector<std::string> program_args, const fs::path& folder,
                        const fs::path& recorded_exe) {
  varn::platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(program_args);
  spec.directory = folder;
  Detached d;
  d.child = varn::platform::spawn_process(spec);
  auto info = varn::platform::read_process(d.child->id());
  d.record.pid = d.child->id();
  // The start time comes from the running process itself. One that has already ended, as /bin/true
  // may have, can give no information, and the record then holds 0.
  d.record.started_ms = info && info->started_ms ? *info->started_ms : 0;
  d.record.java_exe = recorded_exe;
  return d;
}

// Asks without blocking: try_wait has a result only once the process has ended.
bool alive(const Detached& d) { return !d.child->try_wait(); }

Value stop_args(const fs::path& dir, std::uint32_t pid) { return args({{"directory", dir.string()}, {"pid", pid}}); }

}  // namespace

// Sets up one server for each outcome and one without a record, then checks the rows, the saved
// settings and the processes themselves. The second half stops the one still running through
// stop_unsupervised.
TEST(Reconcile, ReportsEachRecordedServerAndKeepsOnlyTheOnesStillRunning) {
  ScratchDir dir("reconcile");
  fs::path running_dir = make_fake_server(dir.path(), "running", "eula=true");
  fs::path gone_dir = dir.path() / "gone", reused_dir = dir.path() / "reused";
  fs::create_directories(gone_dir);
  fs::create_directories(reused_dir);

  // Runs in the server's own folder, because server.jar is given as a relative path.
  Detached server = start_detached(VARN_JAVA, {"-jar", "server.jar", "nogui"}, running_dir, VARN_JAVA);
  // A live process whose record says Java. Its id and start time are its real ones, so only the
  // program tells it apart from the recorded server.
  Detached other = start_detached("/bin/sleep", {"120"}, dir.path(), VARN_JAVA);
  Detached ended = start_detached("/bin/true", {}, dir.path(), VARN_JAVA);
  // Waiting collects the ended process. Until then it would linger as a zombie, and its id would
  // still exist.
  ended.child->wait();
  ended.child->end_group();

  varn::settings::Settings s;
  // The last entry gets no run record, so four servers give three rows. The rows come in stored
  // order, though the times of last opening rise from 1 to 4 and newest first would turn them
  // round.
  s.servers = {server_entry("srv-gone", gone_dir, "Gone", 1), server_entry("srv-run", running_dir, "Running", 2),
               server_entry("srv-reused", reused_dir, "Reused", 3), server_entry("srv-none", dir.path(), "None", 4)};
  s.servers[0].last_run = ended.record;
  s.servers[1].last_run = server.record;
  s.servers[2].last_run = other.record;
  write_settings(dir.path() / "data", s);
  Headless app(dir.path() / "data");

  Value rows = app.call("reconcile_servers")["value"];
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(keys_of(rows[0]),
            (std::vector<std::string>{"directory", "name", "outcome", "explanation", "stillRunning", "pid"}));
  // Shared by the ended process and the reused id: in both cases the recorded server is gone, and
  // only the outcome tells the two apart.
  const std::string gone_text =
      "VARN was closed while this server was running, so the server was stopped too. Minecraft may not have had a "
      "chance to save the world. If anything looks wrong in game, you can restore the most recent backup.";
  EXPECT_EQ(rows[0]["outcome"], "processGone");
  EXPECT_EQ(rows[0]["explanation"], gone_text);
  EXPECT_TRUE(rows[0]["pid"].is_null());
  EXPECT_EQ(rows[1]["directory"], running_dir.string());
  EXPECT_EQ(rows[1]["name"], "Running");
  EXPECT_EQ(rows[1]["outcome"], "stillRunning");
  EXPECT_EQ(rows[1]["stillRunning"], true);
  // Only a server that still runs has an id in its row. It is the value stop_unsupervised has to
  // be given back.
  EXPECT_EQ(rows[1]["pid"], server.record.pid);
  EXPECT_EQ(rows[1]["explanation"], "This server is still running from a previous VARN session (process " +
                                        std::to_string(server.record.pid) +
                                        "). VARN cannot show its console or read its output any more, because that "
                                        "connection was lost when VARN closed. Stop it to take control again.");
  EXPECT_EQ(rows[2]["outcome"], "pidReused");
  EXPECT_EQ(rows[2]["stillRunning"], false);
  EXPECT_TRUE(rows[2]["pid"].is_null());
  EXPECT_EQ(rows[2]["explanation"], gone_text);

  // Only the still-running record is kept, and the unrelated program was left alone.
  Value saved = app.settings();
  // Clearing a record keeps the server's entry, so the indexes here are the same as in the
  // settings written above.
  EXPECT_TRUE(saved["servers"][0]["lastRun"].is_null());
  EXPECT_EQ(saved["servers"][1]["lastRun"]["pid"], server.record.pid);
  EXPECT_TRUE(saved["servers"][2]["lastRun"].is_null());
  // Being looked at must not end either process, whatever its outcome was.
  EXPECT_TRUE(alive(other));
  EXPECT_TRUE(alive(server));

  // stop_unsupervised checks the row against the record, then ends exactly that process.
  EXPECT_EQ(app.call("stop_unsupervised", stop_args(running_dir, server.record.pid + 1))["error"]["explanation"],
            "The process VARN was tracking has already ended.");
  // An id that is one off does not match the record, so nothing may be ended, neither the server
  // nor whatever has that other id.
  EXPECT_TRUE(alive(server));
  EXPECT_EQ(app.call("stop_unsupervised", stop_args(running_dir, server.record.pid))["value"], nullptr);
  // The test started this process and so can collect its exit status. SIGKILL shows that it was
  // ended by force and not asked to stop.
  auto status = server.child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(app.settings()["servers"][1]["lastRun"].is_null());
  // The first stop removed the record, so a second one has nothing to check against and answers
  // with a conflict instead of success.
  Value again = app.call("stop_unsupervised", stop_args(running_dir, server.record.pid));
  EXPECT_EQ(again["error"].dump(),
            R"({"actions":[],"component":"supervisor","context":{},)"
            R"("explanation":"VARN has no record of it running, so there is nothing to stop.","kind":"conflict",)"
            R"("operation":"stop unsupervised server","serverId":null,"technical":null,)"
            R"("title":"That server isn't running any more"})");
  EXPECT_TRUE(alive(other));
  app.finish();
  const std::string log = app.log_text();
  EXPECT_NE(log.find("reconciled a server from a previous session"), std::string::npos);
  EXPECT_NE(log.find("StillRunning { pid: " + std::to_string(server.record.pid) + " }"), std::string::npos);
  EXPECT_NE(log.find("force-stopping a server VARN lost supervision of"), std::string::npos);
}

// Calls stop_unsupervised without reconciling first, so the command has to compare the process
// with the record by itself. It answers success, since the recorded server has indeed ended and
// only its record is left to remove.
TEST(StopUnsupervised, OnlyDropsTheRecordWhenItsIdNowBelongsToAnotherProgram) {
  ScratchDir dir("unsupervised");
  Detached other = start_detached("/bin/sleep", {"120"}, dir.path(), VARN_JAVA);
  varn::settings::Settings s;
  s.servers = {server_entry("srv-reused", dir.path(), "Reused", 1)};
  // The id and start time are those of the sleeping program, but the recorded executable is Java,
  // and that difference has to be enough to spare it.
  s.servers[0].last_run = other.record;
  write_settings(dir.path() / "data", s);
  Headless app(dir.path() / "data");

  EXPECT_EQ(app.call("stop_unsupervised", stop_args(dir.path(), other.record.pid))["value"], nullptr);
  EXPECT_TRUE(alive(other)) << "a process that is not the recorded server is never signalled";
  EXPECT_TRUE(app.settings()["servers"][0]["lastRun"].is_null());
}

// Begins with an empty data folder, so there are no settings to read and no change that would call
// for a save.
TEST(Reconcile, WithoutRecordsAnswersNothingAndSavesNothing) {
  ScratchDir dir("reconcile-none");
  Headless app(dir.path() / "data");
  EXPECT_EQ(app.call("reconcile_servers")["value"], Value::array());
  // Reconciling alone must not create the settings file.
  EXPECT_FALSE(fs::exists(app.settings_file()));
  // An id of -1 is refused while the arguments are decoded, so the error is plain text and no
  // record is looked up for the folder "x".
  Value bad = app.call("stop_unsupervised", args({{"directory", "x"}, {"pid", -1}}));
  EXPECT_TRUE(bad["error"].is_string());
}
