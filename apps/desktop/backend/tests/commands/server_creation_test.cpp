// Creating servers, with their sources and versions, end to end through varn-headless: the
// download services are a loopback HTTPS peer handing out the fake server jars.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/setup_support.hpp"
#include "varn/https_peer/services.hpp"
#include "varn/platform/paths.hpp"

using namespace varn::desktop::testing_support;
using varn::json::Value;
namespace peer = varn::https_peer;

namespace {

// Builds a complete set of answers with values that creation accepts, so a test can change one
// member and know that a refusal comes from that member. It has fourteen members, the number the
// decoding refusal in a later test names.
Value spec(const fs::path& dir, const std::string& source, int port, int view_distance) {
  Value s = Value::object();
  s["directory"] = dir.string();
  s["source"] = source;
  s["minecraftVersion"] = VARN_FAKE_MC_VERSION;
  s["levelName"] = "world";
  s["seed"] = "";
  s["port"] = port;
  s["maxPlayers"] = 10;
  s["motd"] = "Made by a test";
  s["difficulty"] = "normal";
  s["gamemode"] = "survival";
  s["onlineMode"] = false;
  s["pvp"] = true;
  s["hardcore"] = false;
  s["viewDistance"] = view_distance;
  return s;
}

// Takes both values by copy, so moving them into the arguments leaves the caller's spec intact;
// the refusal test still reads c.spec after its call. A heap left out is sent as an explicit null,
// not as a missing key.
Value create_args(Value s, Value heap = nullptr) {
  Value a = Value::object();
  a["spec"] = std::move(s);
  a["heapMb"] = std::move(heap);
  return a;
}

Value source_args(const std::string& source) {
  Value a = Value::object();
  a["source"] = source;
  return a;
}

// A peer serving both download services, and the environment that points varn-headless at it.
struct Services {
  // Declared before env, so it is built first and destroyed last: the peer outlives the object
  // that holds the variables with its addresses.
  peer::Peer server;
  ScopedEnv env;
  // The tests build this before Headless, so the variables are already set when varn-headless
  // starts.
  Services() {
    // Both services offer the same Minecraft version but hand out different jars, so a mix-up of
    // sources would show in the flavor of the created server. The snapshot is there to be left
    // out: the version list test expects the release alone.
    peer::serve_minecraft_services(server, {.vanilla = {{VARN_FAKE_MC_VERSION, VARN_FAKE_SERVER_JAR}},
                                            .snapshots = {"24w14a"},
                                            .paper = {{VARN_FAKE_MC_VERSION, VARN_FAKE_PAPER_JAR}}});
    env.set("VARN_TEST_MANIFEST_BASE", peer::manifest_base(server))
        .set("VARN_TEST_PAPER_BASE", peer::paper_base(server))
        .set("VARN_TEST_CA_FILE", server.ca_file().string());
  }
};

// Works on the server that is open at the moment, which after create_server is the new one, as no
// test calls open_server in between. The ASSERT macros need a void function and leave only this
// helper when they fail, not the test that called it.
void start_to_ready_and_stop(Headless& app) {
  // Creation leaves the EULA absent, so it has to be accepted before the server can get as far as
  // ready.
  ASSERT_EQ(app.call("accept_eula")["value"], nullptr);
  // The count is taken before the call. Taken after it, a ready event that came quickly would be
  // skipped; searching from the first line would find the ready event of the server started in the
  // previous round.
  std::size_t before = app.lines().size();
  ASSERT_EQ(app.call("start_server")["ok"], true);
  ASSERT_GE(app.wait_supervisor_event("ready", before), 0) << "the new server boots";
  // Counted afresh, so the search for the exit begins at the stop and not at the start.
  before = app.lines().size();
  ASSERT_EQ(app.call("stop_server")["ok"], true);
  // The result is an index into app.lines(), negative when the event did not come, so it is
  // checked before it is used to read the payload.
  long exited = app.wait_supervisor_event("exited", before);
  ASSERT_GE(exited, 0);
  EXPECT_EQ(app.lines()[exited]["payload"]["outcome"], "clean");
}

}  // namespace

// One varn-headless goes through both sources in turn, so the vanilla server is created while the
// Paper one is already on the list. Each round follows a creation from its answer through the
// progress events, the written properties and the saved settings to a real start and stop.
TEST(CreateServer, ProvisionsPaperAndVanillaWithProgressAndEachStartsToReady) {
  Services services;
  ScratchDir dir("create");
  Headless app(dir.path() / "data");

  struct Case {
    const char* source;
    const char* jar;
    const char* flavor;
    int view_distance;
    const char* simulation;  // never below the server's minimum of 3
    const char* level_name;
  };
  // The view distances are the two ends of the accepted range, 2 to 32. They show that the
  // simulation distance does not simply copy the view distance: 32 gives 10, and 2 gives 3. The
  // second level name holds two dots without being a way up, so a check that merely looked for
  // ".." would wrongly refuse it.
  const Case cases[] = {{"paper", VARN_FAKE_PAPER_JAR, "Paper", 32, "10", "world"},
                        {"vanilla", VARN_FAKE_SERVER_JAR, "Vanilla", 2, "3", "world..old"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The test makes neither this folder nor the servers folder above it, so the first creation
    // has to make both.
    const fs::path folder = dir.path() / "servers" / c.source;
    const int port = free_port();
    // Marks where this round's lines begin, so the vanilla round does not count the progress
    // events of the Paper download.
    const std::size_t before = app.lines().size();
    Value answers = spec(folder, c.source, port, c.view_distance);
    answers["levelName"] = c.level_name;
    Value created = app.call("create_server", create_args(answers));
    ASSERT_EQ(created["ok"], true) << created.dump();
    const Value& summary = created["value"];
    EXPECT_TRUE(summary["id"].is_string());
    EXPECT_EQ(summary["directory"], folder.string());
    EXPECT_EQ(summary["flavor"], c.flavor);
    EXPECT_EQ(summary["minecraftVersion"], VARN_FAKE_MC_VERSION);
    EXPECT_EQ(summary["port"], port);
    EXPECT_EQ(summary["maxPlayers"], 10);
    EXPECT_EQ(summary["eula"], "absent") << "creation writes no eula.txt";
    EXPECT_EQ(summary["worldName"], c.level_name) << "dots inside a folder name climb nowhere";

    // One event per chunk written, counting up to the jar's size.
    std::vector<Value> progress;
    // Held in one local copy, so the loop's bound and its indexes refer to the same list even if
    // more lines arrive meanwhile.
    auto lines = app.lines();
    for (std::size_t i = before; i < lines.size(); ++i)
      if (lines[i].contains("event") && lines[i]["event"] == "provision:progress")
        progress.push_back(lines[i]["payload"]);
    // Stops here when there are no events, because back() on an empty vector is undefined.
    ASSERT_FALSE(progress.empty());
    // The peer hands out this very file, so its size is the expected total. Each payload is a pair
    // of bytes done and bytes in total: for a jar of 1000 bytes the last one has to read
    // [1000,1000].
    const auto size = fs::file_size(c.jar);
    EXPECT_EQ(progress.back().dump(), "[" + std::to_string(size) + "," + std::to_string(size) + "]");
    // The count has to grow strictly, so a repeated event fails as well as one that goes back. A
    // jar that arrives in a single chunk gives one event and nothing to compare.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i][0], progress[i - 1][0]);

    const std::string properties = read_text(folder / "server.properties");
    // The line end is part of the search. Without it, "view-distance=2" would also be found in
    // "view-distance=25", and the same goes for the simulation distance and the port.
    EXPECT_NE(properties.find("view-distance=" + std::to_string(c.view_distance) + "\n"), std::string::npos);
    EXPECT_NE(properties.find(std::string("simulation-distance=") + c.simulation + "\n"), std::string::npos);
    EXPECT_NE(properties.find("server-port=" + std::to_string(port) + "\n"), std::string::npos);

    // The new server also has to be in the saved settings. From the second round on there is more
    // than one entry, so the loop looks for the folder anywhere in the list instead of at a fixed
    // place.
    Value settings = app.settings();
    bool known = false;
    for (const auto& e : settings["servers"]) known = known || e["directory"] == folder.string();
    EXPECT_TRUE(known);
    // Ends with the server stopped, so the next creation does not begin while this one runs.
    start_to_ready_and_stop(app);
  }
  app.finish();
  EXPECT_NE(app.log_text().find("created a new server"), std::string::npos);
}

// Sends every bad answer to the same varn-headless and looks at the disk and at the peer's request
// list only after the last, so those final checks cover all cases together.
TEST(CreateServer, RefusesUnsafeOrImpossibleAnswersBeforeTouchingTheDisk) {
  Services services;
  ScratchDir dir("create-refuse");
  // The folder that holds the varn-headless program counts as the install folder here.
  const fs::path install = fs::path(VARN_HEADLESS).parent_path();
  fs::create_directory_symlink(install, dir.path() / "install-link");
  Headless app(dir.path() / "data");
  const fs::path fresh = dir.path() / "fresh";

  struct Case {
    std::string name;
    Value spec;
    std::string title;
    std::string explanation;
  };
  // Changes one key of an otherwise valid spec, so the expected refusal can only be about that
  // key. The folder is the same for these cases, which lets one check at the end prove that none
  // of them created it.
  auto with = [&](const char* key, Value value) {
    Value s = spec(fresh, "vanilla", 25565, 10);
    s[key] = std::move(value);
    return s;
  };
  // Also marks the location cases: the loop compares titles with this text to decide which answers
  // get the extra checks on path and actions.
  const std::string unsafe = "That location isn't safe for a server";
  // An empty explanation means it is not compared. The climbing case reaches the install folder
  // through "..": with a scratch folder /tmp/s and the program in /opt/v, it sends
  // /tmp/s/../../opt/v/x, which is /opt/v/x. The game mode "hardcore" is refused because hardcore
  // is a separate on/off member of the spec.
  const std::vector<Case> cases = {
      {"inside the install folder", spec(install / "new-server", "paper", 25565, 10), unsafe, ""},
      {"through a link into it", spec(dir.path() / "install-link" / "new-server", "paper", 25565, 10), unsafe, ""},
      {"climbing into it",
       spec(dir.path() / ".." / fs::relative(install / "x", dir.path().parent_path()), "paper", 25565, 10), unsafe, ""},
      {"relative folder", with("directory", "servers/new"), "VARN needs the full path of the new folder", ""},
      {"port 0", with("port", 0), "That doesn't look right", "Port has to be between 1 and 65535."},
      {"no players", with("maxPlayers", 0), "That doesn't look right", "Maximum players has to be between 1 and 1000."},
      {"view distance", with("viewDistance", 40), "That doesn't look right",
       "View distance (chunks) has to be between 2 and 32."},
      {"climbing world", with("levelName", "../elsewhere"), "That doesn't look right",
       "World folder has to be a plain folder name, without \"/\", \"\\\" or \"..\"."},
      {"nested world", with("levelName", "a/b"), "That doesn't look right",
       "World folder has to be a plain folder name, without \"/\", \"\\\" or \"..\"."},
      {"backslash world", with("levelName", "a\\b"), "That doesn't look right",
       "World folder has to be a plain folder name, without \"/\", \"\\\" or \"..\"."},
      {"the folder above as world", with("levelName", ".."), "That doesn't look right",
       "World folder has to be a plain folder name, without \"/\", \"\\\" or \"..\"."},
      {"a drive as world", with("levelName", "C:world"), "That doesn't look right",
       "World folder has to be a plain folder name, without \"/\", \"\\\" or \"..\"."},
      {"difficulty the screen refuses", with("difficulty", "Hard"), "That doesn't look right",
       "\"Hard\" isn't one of the choices for Difficulty."},
      {"game mode the screen refuses", with("gamemode", "hardcore"), "That doesn't look right",
       "\"hardcore\" isn't one of the choices for Default game mode."},
      {"message over two lines", with("motd", "one\ntwo"), "That doesn't look right",
       "Server list message can't contain a line break."},
  };
  for (const Case& c : cases) {
    Value answer = app.call("create_server", create_args(c.spec));
    EXPECT_EQ(answer["error"]["title"], c.title) << c.name << answer.dump();
    EXPECT_EQ(answer["error"]["kind"], "invalid") << c.name;
    EXPECT_EQ(answer["error"]["component"], "provision") << c.name;
    EXPECT_EQ(answer["error"]["operation"], "create server") << c.name;
    if (!c.explanation.empty()) {
      EXPECT_EQ(answer["error"]["explanation"], c.explanation) << c.name;
    }
    // The context carries the path as it was sent, not where it leads, so the link case shows the
    // link's spelling. Unlike the failure for a folder with files, this refusal offers no "Try
    // again".
    if (c.title == unsafe) {
      EXPECT_EQ(answer["error"]["context"]["path"], c.spec["directory"]) << c.name;
      EXPECT_EQ(answer["error"]["actions"].dump(), R"([{"label":"Show technical details","remedy":"showDetails"}])");
    }
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(install / "new-server"));
  // The peer is up and reachable throughout, so an empty request list means the refusals came
  // before any request, even one for the version list.
  EXPECT_TRUE(services.server.requests().empty()) << "nothing was downloaded";

  // Decoding refusals are plain text and come before everything else.
  Value fabric = app.call("create_server", create_args(spec(fresh, "fabric", 25565, 10)));
  // Checked first, because get<std::string>() throws when the error is an object, the form the
  // refusals above have.
  ASSERT_TRUE(fabric["error"].is_string());
  EXPECT_NE(fabric["error"].get<std::string>().find("fabric"), std::string::npos);
  const Value full = spec(fresh, "paper", 25565, 10);
  // Sends the spec as a bare array of its values, with one left out: thirteen values where the
  // command wants fourteen. The refusal has to name the full number.
  Value short_array = Value::array();
  for (auto it = full.begin(); it != full.end(); ++it)
    if (it.key() != "viewDistance") short_array.push_back(it.value());
  Value short_answer = app.call("create_server", create_args(short_array));
  ASSERT_TRUE(short_answer["error"].is_string());
  EXPECT_NE(short_answer["error"].get<std::string>().find("struct NewServerSpec with 14 elements"), std::string::npos)
      << short_answer.dump();
}

// A folder that is already in use passes the checks on the answers and fails in the creation
// itself, so the kind is internal, not invalid, and trying again is offered.
TEST(CreateServer, AFolderWithFilesIsLeftAsItWasAndReportedAsACreationFailure) {
  Services services;
  ScratchDir dir("create-full");
  const fs::path taken = dir.path() / "taken";
  fs::create_directories(taken);
  // The known content lets the end of the test tell a file left alone from one replaced under the
  // same name.
  write_text(taken / "notes.txt", "mine");
  Headless app(dir.path() / "data");
  Value answer = app.call("create_server", create_args(spec(taken, "paper", 25565, 10)));
  EXPECT_EQ(answer["error"]["title"], "VARN couldn't create the server") << answer.dump();
  EXPECT_EQ(answer["error"]["kind"], "internal");
  EXPECT_EQ(answer["error"]["explanation"],
            varn::platform::path_display(taken) +
                " already contains files. Choose an empty folder or a new name, so nothing is overwritten. Nothing has "
                "been set up. The folder VARN was going to use has been left alone.");
  EXPECT_EQ(answer["error"]["actions"].dump(),
            R"([{"label":"Try again","remedy":"retry"},{"label":"Show technical details","remedy":"showDetails"}])");
  // The technical text is searched and not compared whole; it holds the shorter wording of the
  // same reason that the explanation spells out.
  EXPECT_NE(answer["error"]["technical"].get<std::string>().find(
                "already contains files -- choose an empty folder so nothing is overwritten"),
            std::string::npos);
  // The whole listing is compared, so a jar, a properties file or a temporary file left behind
  // would fail the test, not just a missing note.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(taken)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"notes.txt"});
  EXPECT_EQ(read_text(taken / "notes.txt"), "mine");
}

// Runs without the download services: the list, with its reasons for what is unavailable, is
// answered without a peer being set up.
TEST(ServerSources, ListsTheFiveChoicesInOrder) {
  ScratchDir dir("sources");
  Headless app(dir.path() / "data");
  Value list = app.call("list_server_sources")["value"];
  // An ASSERT, because the checks below index up to the fifth entry.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].dump(),
            R"({"id":"paper","label":"Paper","description":"Vanilla gameplay with much better performance, plugin )"
            R"(support, and the configuration VARN needs for detailed monitoring. Recommended.","recommended":true,)"
            R"("available":true,"unavailableReason":null})");
  EXPECT_EQ(list[1]["id"], "vanilla");
  EXPECT_EQ(list[1]["recommended"], false);
  EXPECT_TRUE(list[1]["unavailableReason"].is_null());
  EXPECT_EQ(list[4].dump(),
            R"({"id":"neoforge","label":"NeoForge","description":"The current fork of Forge.","recommended":false,)"
            R"("available":false,"unavailableReason":"Coming in a later version of VARN"})");
  EXPECT_EQ(list[2]["id"], "fabric");
  EXPECT_EQ(list[3]["id"], "forge");
}

TEST(ServerVersions, ComeFromTheSourceInItsOrder) {
  Services services;
  ScratchDir dir("versions");
  Headless app(dir.path() / "data");
  EXPECT_EQ(app.call("list_server_versions", source_args("paper"))["value"].dump(),
            R"([{"minecraftVersion":"1.20.4","stable":true}])");
  // The vanilla service also offers the snapshot 24w14a, which must not appear here.
  EXPECT_EQ(app.call("list_server_versions", source_args("vanilla"))["value"].dump(),
            R"([{"minecraftVersion":"1.20.4","stable":true}])");
  // Names have to match exactly: neither case nor a leading space is forgiven. Fabric is refused
  // too, although list_server_sources shows it as a choice that is not yet available.
  for (const char* bad : {"fabric", "Paper", " paper"}) {
    Value refused = app.call("list_server_versions", source_args(bad));
    ASSERT_TRUE(refused["error"].is_string()) << bad;
    EXPECT_NE(refused["error"].get<std::string>().find("`paper` or `vanilla`"), std::string::npos) << refused["error"];
  }
}

TEST(ServerVersions, WithoutTheServicesTheFailureIsWordedAsANetworkProblem) {
  // Used in place of Services, because this test wants the addresses set but no peer behind them.
  ScopedEnv env;
  // Nothing listens there: every request fails to connect.
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(free_port());
  // Both bases are redirected, so no request can reach the real download services, whichever one
  // the command asks.
  env.set("VARN_TEST_MANIFEST_BASE", nowhere).set("VARN_TEST_PAPER_BASE", nowhere);
  ScratchDir dir("versions-offline");
  Headless app(dir.path() / "data");
  Value failed = app.call("list_server_versions", source_args("vanilla"));
  const Value& e = failed["error"];
  EXPECT_EQ(e["kind"], "network") << failed.dump();
  EXPECT_EQ(e["component"], "provision");
  EXPECT_EQ(e["operation"], "list versions");
  EXPECT_EQ(e["title"], "VARN couldn't get the list of Minecraft versions");
  EXPECT_EQ(e["explanation"],
            "It needs the internet to find out which versions are available to download. Check your connection and "
            "try again.");
  EXPECT_EQ(e["actions"].dump(),
            R"([{"label":"Try again","remedy":"retry"},{"label":"Show technical details","remedy":"showDetails"}])");
  // rfind with a start of 0 can only match at the beginning, so this reads as "starts with": it
  // gives 0 on a match and npos otherwise. What follows the address is left open.
  EXPECT_EQ(e["technical"].get<std::string>().rfind("could not reach " + nowhere, 0), 0u) << e["technical"];
  app.finish();
  EXPECT_NE(app.log_text().find("VARN couldn't get the list of Minecraft versions"), std::string::npos);
}

// The peer is running, so the network itself is in order and the library is the only thing that
// fails. Listing and creating both have to name it, each under its own operation.
TEST(ServerDownloads, WithAnHttpsLibraryThatCannotBeLoadedSayAPartOfVarnIsMissingNotThatTheNetworkIsDown) {
  Services services;
  // Set up before Headless, so that it is already in effect when the program starts.
  UnloadableLibrary curl("libcurl.so.4");
  ScratchDir dir("no-https-library");
  Headless app(dir.path() / "data");
  expect_missing_part(app.call("list_server_versions", source_args("vanilla")), "provision", "list versions",
                      "libcurl.so.4");
  expect_missing_part(app.call("create_server", create_args(spec(dir.path() / "new", "vanilla", 25565, 10))),
                      "provision", "create server", "libcurl.so.4");
}

// Covers a folder that does not exist, whose parent is missing too, and one that exists but is
// empty. Both may be used for a new server, so only the other creation can be the reason for the
// refusal.
TEST(CreateServer, TwoCreationsForOneFolderLeaveExactlyOneServerWithItsFiles) {
  Services services;
  ScratchDir dir("create-twice");
  const fs::path missing = dir.path() / "new" / "server", empty = dir.path() / "empty";
  fs::create_directories(empty);
  Headless app(dir.path() / "data");
  for (const fs::path& folder : {missing, empty}) {
    SCOPED_TRACE(folder.string());
    // Both requests go out before either answer is read, so the second can arrive while the first
    // is still at work. Each answer is then fetched by the number send returned.
    const int first = app.send("create_server", create_args(spec(folder, "vanilla", free_port(), 10)));
    const int second = app.send("create_server", create_args(spec(folder, "vanilla", free_port(), 10)));
    const Value a = app.answer(first), b = app.answer(second);
    // The two results have to differ: both succeeding would mean one overwrote the other, and both
    // failing would leave no server.
    ASSERT_NE(a["ok"], b["ok"]) << a.dump() << "\n" << b.dump();
    const Value& refused = a["ok"] == true ? b : a;
    EXPECT_EQ(refused["error"]["title"], "VARN couldn't create the server");
    EXPECT_NE(refused["error"]["technical"].get<std::string>().find("already contains files"), std::string::npos)
        << refused.dump();
    std::vector<std::string> files;
    // Only extensions are collected, since the jar's name is not the point. Iteration order is
    // unspecified, hence the sort. A second jar or a leftover temporary file would make the list
    // longer and fail the comparison.
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().extension().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{".jar", ".properties"})) << "the winner's jar and server.properties";
  }
}

TEST(CreateServer, RefusesAFolderWhosePathIsNotTextSoEveryLaterSaveStillWorks) {
  Services services;
  ScratchDir dir("create-bytes");
  // A lone byte E9 at the end of a name is not valid UTF-8, so this path cannot be written as JSON
  // text.
  const fs::path odd = dir.path() / std::string("caf\xE9");
  fs::create_directories(odd);
  fs::create_directory_symlink(odd, dir.path() / "link");
  Headless app(dir.path() / "data");
  // The path that is sent is plain text. The odd byte appears only once the link is followed, so
  // the refusal depends on looking at where the folder really is.
  Value answer = app.call("create_server", create_args(spec(dir.path() / "link" / "srv", "vanilla", free_port(), 10)));
  EXPECT_EQ(answer["error"]["title"], "VARN can't use that folder") << answer.dump();
  EXPECT_EQ(answer["error"]["kind"], "invalid");
  EXPECT_TRUE(fs::is_empty(odd)) << "nothing was made behind the link";

  // Renaming a folder that is not on the list adds an entry for it, which forces a save. Finding
  // that one entry afterwards shows that the save worked and that the refused folder was not
  // recorded.
  Value rename = Value::object();
  rename["path"] = (dir.path() / "other").string();
  rename["name"] = "Other";
  ASSERT_EQ(app.call("rename_server", rename)["ok"], true);
  const Value servers = app.settings()["servers"];
  ASSERT_EQ(servers.size(), 1u) << servers.dump();
  EXPECT_EQ(servers[0]["name"], "Other");
}
