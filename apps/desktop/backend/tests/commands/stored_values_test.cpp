// What the commands store in the settings reads back after a restart: each kind of text at its
// longest, no number of long values making a file the next start refuses, and the numbers of a
// hand-edited file read into their settings' range. Through varn-headless, a fresh process per
// start on the same data folder.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/setup_support.hpp"
#include "varn/settings/store.hpp"

using namespace varn::desktop::testing_support;
using varn::json::Value;
namespace json = varn::json;

namespace {

Value args(std::initializer_list<std::pair<const char*, Value>> members) {
  Value a = Value::object();
  for (const auto& [k, v] : members) a[k] = v;
  return a;
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

constexpr const char* kPathTooLong =
    "Your computer can't use a path that long. Choose a file or folder with a shorter path.";

// A path of exactly `bytes` bytes.
std::string path_of(std::size_t bytes) { return "/" + std::string(bytes - 1, 'p'); }

Value task(const std::string& id, const std::string& name, Value action) {
  Value t = json::parse(R"({"enabled":true,"trigger":{"type":"daily","hour":4,"minute":0},"warnMinutes":[],)"
                        R"("lastRunMs":null})");
  t["id"] = id;
  t["name"] = name;
  t["action"] = std::move(action);
  return t;
}
Value command_action(const std::string& command) { return args({{"type", "command"}, {"command", command}}); }
Value backup_action(const std::string& label) { return args({{"type", "backup"}, {"label", label}}); }
Value restart_action() { return args({{"type", "restart"}}); }

Value save_task(Headless& app, Value t) { return app.call("save_schedule", args({{"task", std::move(t)}})); }

Value find_by(const Value& list, const char* key, const std::string& value) {
  for (const auto& row : list)
    if (row[key] == value) return row;
  return nullptr;
}

std::vector<fs::path> set_aside_files(const fs::path& data) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(data / "VARN"))
    if (e.path().filename().string().starts_with("settings.corrupt-")) out.push_back(e.path());
  return out;
}

}  // namespace

TEST(StoredValues, EachKindOfTextReadsBackAfterARestartAtItsLongestAndIsRefusedBeyondIt) {
  ScratchDir dir("stored-texts");
  const fs::path server = make_fake_server(dir.path(), "srv", "eula=true");
  const fs::path data = dir.path() / "data";
  ScopedEnv env;
  env.set("VARN_TEST_MACHINE_MEMORY_MB", "8192");

  // Each kind: how a command stores it, how a fresh start shows it, the longest value taken,
  // and one beyond it with the refusal's title (empty: a plain refusal of the argument).
  struct Kind {
    const char* what;
    std::function<Value(Headless&, const std::string&)> store;
    std::function<Value(Headless&)> shown;
    std::string longest;
    std::string beyond;
    std::string refusal;
    std::string explanation;
  };
  const std::string folder_path = path_of(4095);
  const Kind kinds[] = {
      {"a server's name",
       [&](Headless& app, const std::string& v) {
         return app.call("rename_server", args({{"path", server.string()}, {"name", v}}));
       },
       [&](Headless& app) {
         return find_by(app.call("list_recent_servers")["value"], "directory", server.string())["name"];
       },
       repeat("é", 256), repeat("é", 257), "That name is too long", "Keep it to 256 characters or fewer."},
      {"a server's folder",
       [&](Headless& app, const std::string& v) {
         return app.call("rename_server", args({{"path", v}, {"name", "Far away"}}));
       },
       [&](Headless& app) {
         return find_by(app.call("list_recent_servers")["value"], "name", "Far away")["directory"];
       },
       path_of(4095), path_of(4096), "That path is too long", kPathTooLong},
      {"a task's name",
       [&](Headless& app, const std::string& v) { return save_task(app, task("named", v, restart_action())); },
       [&](Headless& app) { return find_by(app.call("list_schedules")["value"], "id", "named")["name"]; },
       repeat("名", 256), repeat("名", 257), "That name is too long", "Keep it to 256 characters or fewer."},
      {"a console command",
       [&](Headless& app, const std::string& v) { return save_task(app, task("command", "Say", command_action(v))); },
       [&](Headless& app) {
         return find_by(app.call("list_schedules")["value"], "id", "command")["action"]["command"];
       },
       "say " + std::string(32496, 'x'), "say " + std::string(32497, 'x'), "That command is too long",
       "Keep it to 32500 characters or fewer."},
      {"a task's id",
       [&](Headless& app, const std::string& v) { return save_task(app, task(v, "Id", restart_action())); },
       [&](Headless& app) { return find_by(app.call("list_schedules")["value"], "name", "Id")["id"]; },
       std::string(256, 'i'), std::string(257, 'i'), "", ""},
      {"a pinned Java",
       [&](Headless& app, const std::string& v) {
         return app.call("set_launch_settings", args({{"heapMb", 1024}, {"javaPath", v}}));
       },
       [&](Headless& app) { return app.call("launch_settings")["value"]["javaPath"]; }, path_of(4095), path_of(4096),
       "That path is too long", kPathTooLong},
      {"the servers folder",
       [&](Headless& app, const std::string& v) {
         return app.call("set_app_settings", args({{"patch", args({{"serversDir", v}})}}));
       },
       [&](Headless& app) { return app.call("app_settings")["value"]["serversDir"]; }, folder_path, path_of(4096),
       "That path is too long", kPathTooLong},
  };
  {
    Headless app(data);
    ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);
    for (const Kind& k : kinds) {
      SCOPED_TRACE(k.what);
      const Value refused = k.store(app, k.beyond);
      ASSERT_EQ(refused["ok"], false) << refused.dump().substr(0, 300);
      if (k.refusal.empty()) {
        EXPECT_EQ(refused["error"],
                  "invalid args `task` for command `save_schedule`: invalid length 257, expected an id of at most "
                  "256 bytes");
      } else {
        EXPECT_EQ(refused["error"]["title"], k.refusal);
        EXPECT_EQ(refused["error"]["explanation"], k.explanation);
        EXPECT_EQ(refused["error"]["kind"], "invalid");
      }
      const Value taken = k.store(app, k.longest);
      ASSERT_EQ(taken["ok"], true) << taken.dump().substr(0, 300);
    }
    // A backup's label is cut as a manual backup's is, where a backup cuts it.
    ASSERT_EQ(save_task(app, task("backup", "Back up", backup_action(repeat("ü", 1000))))["ok"], true);
  }
  Headless again(data);
  ASSERT_EQ(again.call("open_server", path_args(server))["ok"], true);
  for (const Kind& k : kinds) EXPECT_EQ(k.shown(again), k.longest) << k.what;
  EXPECT_EQ(find_by(again.call("list_schedules")["value"], "id", "backup")["action"]["label"], repeat("ü", 512));
  EXPECT_TRUE(set_aside_files(data).empty());
}

// However many long values are stored, the file stays one the next start reads: the change that
// would grow it beyond is refused and the settings stay as they were.
TEST(StoredValues, NoNumberOfLongValuesMakesASettingsFileTheNextStartCannotRead) {
  ScratchDir dir("stored-many");
  const fs::path server = make_fake_server(dir.path(), "srv", "eula=true");
  const fs::path data = dir.path() / "data";
  // Each control character is written as six: about 190 KB of file per task.
  const std::string command = std::string(32500, '\x01');
  std::size_t kept = 0;
  {
    Headless app(data);
    ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);
    // The name of the first report of this fault: refused at once, the list untouched.
    const Value huge = app.call("rename_server",
                                args({{"path", server.string()}, {"name", std::string(5 << 20, 'n')}}));
    ASSERT_EQ(huge["ok"], false);
    EXPECT_EQ(huge["error"]["title"], "That name is too long");
    Value refused;
    for (int i = 0; i < 64 && refused.is_null(); ++i) {
      const Value answer = save_task(app, task("t" + std::to_string(i), "Say", command_action(command)));
      if (answer["ok"] == true) {
        kept = answer["value"].size();
      } else {
        refused = answer["error"];
      }
    }
    ASSERT_FALSE(refused.is_null()) << "the settings never filled";
    EXPECT_GT(kept, 10u);
    EXPECT_EQ(refused["title"], "VARN's settings are full");
    EXPECT_EQ(refused["explanation"],
              "Keeping this would make VARN's settings file larger than the 4 MB it reads when it starts. Remove "
              "servers or scheduled tasks you no longer need, then try again.");
    EXPECT_EQ(refused["component"], "settings");
    EXPECT_EQ(refused["operation"], "save schedule");
    EXPECT_EQ(app.call("list_schedules")["value"].size(), kept) << "the refused task is not kept in memory";
    // Removing what is kept makes room again.
    ASSERT_EQ(app.call("delete_schedule", args({{"id", "t0"}}))["ok"], true);
    ASSERT_EQ(save_task(app, task("t0", "Say", command_action(command)))["ok"], true);
  }
  EXPECT_LE(fs::file_size(data / "VARN" / "settings.json"), varn::settings::kMaxSettingsFileBytes);
  Headless again(data);
  EXPECT_NE(again.log_text().find("[settings] save schedule failed: VARN's settings are full"), std::string::npos)
      << "the refusal is recorded";
  ASSERT_EQ(again.call("open_server", path_args(server))["ok"], true);
  EXPECT_EQ(again.call("list_schedules")["value"].size(), kept);
  EXPECT_EQ(again.call("list_recent_servers")["value"].size(), 1u);
  EXPECT_TRUE(set_aside_files(data).empty());
}

// A hand edit beyond a setting's range costs that one value, read as the nearest end of the
// range; a value of the wrong kind still makes the file unreadable, set aside with a notice.
TEST(StoredValues, AHandEditedNumberBeyondItsRangeIsReadIntoItAndTheListStays) {
  ScratchDir dir("stored-numbers");
  const fs::path server = make_fake_server(dir.path(), "srv", "eula=true");
  const fs::path data = dir.path() / "data";
  auto file = [&](const std::string& keep) {
    Value entry = json::parse(R"({"id": "srv-1", "name": "Edited", "heapMb": -5, "addedAtMs": -1, "lastOpenedMs": 2,
        "backup": {"interval": "off", "lastAutomaticMs": null},
        "schedules": [
          {"id": "d", "name": "Daily", "enabled": true, "trigger": {"type": "daily", "hour": 24, "minute": 75},
           "action": {"type": "restart"}, "warnMinutes": [-5, 4294967296], "lastRunMs": -1},
          {"id": "e", "name": "Every", "enabled": false, "trigger": {"type": "every", "minutes": -3},
           "action": {"type": "restart"}}]})");
    entry["directory"] = server.string();
    entry["backup"]["keepAutomatic"] = json::parse(keep);
    Value root = json::parse(R"({"version": 2, "app": {"defaultHeapMb": -1}})");
    root["servers"] = Value::array({entry});
    fs::create_directories(data / "VARN");
    write_text(data / "VARN" / "settings.json", json::dump_pretty(root));
  };
  file("-5");
  {
    Headless app(data);
    const Value listed = app.call("list_recent_servers")["value"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["name"], "Edited");
    EXPECT_EQ(listed[0]["heapMb"], 512);
    EXPECT_EQ(app.call("app_settings")["value"]["defaultHeapMb"], 512);
    ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);
    EXPECT_EQ(app.call("backup_policy")["value"]["keepAutomatic"], 1);
    const Value tasks = app.call("list_schedules")["value"];
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]["trigger"], json::parse(R"({"type":"daily","hour":23,"minute":59})"));
    EXPECT_EQ(tasks[0]["warnMinutes"], json::parse("[0,4294967295]"));
    EXPECT_EQ(tasks[0]["lastRunMs"], 0);
    EXPECT_EQ(tasks[1]["trigger"], json::parse(R"({"type":"every","minutes":0})"));
    EXPECT_TRUE(set_aside_files(data).empty());
  }
  file(R"("5")");
  Headless app(data);
  EXPECT_EQ(app.call("list_recent_servers")["value"], Value::array());
  EXPECT_EQ(set_aside_files(data).size(), 1u);
  const long notice = app.wait_event([](const std::string& name, const Value& payload) {
    return name == "varn:notice" && payload["title"] == "VARN couldn't read its settings file";
  });
  EXPECT_GE(notice, 0);
}

// With the settings file nearly at the size loading reads, each command that would grow it is
// refused with the same words and keeps nothing, in memory or on disk: what the commands store
// themselves, a new folder opened, imported or created, the record of a run, the backup policy.
TEST(StoredValues, EachCommandThatWouldGrowAFullSettingsFileIsRefusedAndKeepsNothing) {
  ScratchDir dir("stored-full");
  const fs::path server = make_fake_server(dir.path(), "srv", "eula=true");
  const fs::path unseen = make_fake_server(dir.path(), "unseen", "eula=true");
  const fs::path data = dir.path() / "data";
  ScopedEnv env;
  env.set("VARN_TEST_MACHINE_MEMORY_MB", "8192");
  // Nothing of a refused creation may reach a download service: none listens here.
  env.set("VARN_TEST_MANIFEST_BASE", "https://127.0.0.1:" + std::to_string(free_port()))
      .set("VARN_TEST_PAPER_BASE", "https://127.0.0.1:" + std::to_string(free_port()));
  // 8 bytes short of the cap, which only the file without indentation leaves.
  varn::settings::Settings full;
  full.servers.push_back(server_entry("srv-1", server, "Full", 1700000000000));
  full.servers[0].heap_mb = 1024;
  full.servers[0].schedules.push_back(
      varn::settings::deserialize_scheduled_task(task("restart", "Nightly", restart_action())));
  write_compact_settings(data, filled_to_the_cap(full, 8));
  const std::string before = read_text(data / "VARN" / "settings.json");
  ASSERT_EQ(before.size(), varn::settings::kMaxSettingsFileBytes - 8);

  const std::string grown(200, 'g');
  Value creation = json::parse(R"({"source":"vanilla","levelName":"world","seed":"","port":25565,"maxPlayers":10,
      "motd":"m","difficulty":"normal","gamemode":"survival","onlineMode":false,"pvp":true,"hardcore":false,
      "viewDistance":10})");
  creation["directory"] = (dir.path() / "created").string();
  creation["minecraftVersion"] = VARN_FAKE_MC_VERSION;
  struct Call {
    const char* cmd;
    Value args;
    const char* operation;
  };
  const Call calls[] = {
      {"rename_server", args({{"path", server.string()}, {"name", grown}}), "rename server"},
      {"save_schedule", args({{"task", task("new", grown, restart_action())}}), "save schedule"},
      {"set_launch_settings", args({{"heapMb", 1024}, {"javaPath", "/" + grown}}), "change launch settings"},
      {"set_app_settings", args({{"patch", args({{"serversDir", "/" + grown}})}}), "save settings"},
      {"set_backup_policy", args({{"interval", "everyTwelveHours"}, {"keepAutomatic", 10}}), "save backup policy"},
      // The Open and Import screens' road for a folder VARN has not seen.
      {"open_server", path_args(unseen), "open server"},
      {"create_server", args({{"spec", creation}}), "create server"},
      // The record of the run each would start.
      {"start_server", Value::object(), "start server"},
      {"run_schedule_now", args({{"id", "restart"}}), "start server"},
  };
  auto unchanged = [&](Headless& app) {
    const Value listed = app.call("list_recent_servers")["value"];
    ASSERT_EQ(listed.size(), 1u) << "no new folder is listed";
    EXPECT_EQ(listed[0]["name"], "Full");
    const Value tasks = app.call("list_schedules")["value"];
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["id"], "restart");
    EXPECT_TRUE(app.call("launch_settings")["value"]["javaPath"].is_null());
    EXPECT_EQ(app.call("app_settings")["value"]["serversDirIsDefault"], true);
    EXPECT_EQ(app.call("backup_policy")["value"]["interval"], "off");
  };
  {
    Headless app(data);
    ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);
    for (const Call& c : calls) {
      Value answer = app.call(c.cmd, c.args);
      EXPECT_EQ(answer["ok"], false) << c.cmd;
      EXPECT_EQ(answer["error"]["title"], "VARN's settings are full") << c.cmd;
      EXPECT_EQ(answer["error"]["operation"], c.operation) << c.cmd;
    }
    unchanged(app);
    EXPECT_EQ(app.call("server_state")["value"]["state"], "never_started") << "no run it cannot record";
    EXPECT_EQ(app.call("list_recent_servers")["value"][0]["directory"], server.string()) << "still the open server";
    EXPECT_FALSE(fs::exists(dir.path() / "created")) << "nothing was made for the refused server";
  }
  EXPECT_EQ(read_text(data / "VARN" / "settings.json").size(), before.size());
  Headless again(data);
  ASSERT_EQ(again.call("open_server", path_args(server))["ok"], true);
  unchanged(again);
  EXPECT_TRUE(set_aside_files(data).empty());
}

// A file VARN reads is one it can write back: a compact hand-written file that would pass the
// cap indented takes a forget and a rename, and the next start finds both.
TEST(StoredValues, ACompactFileNearTheCapTakesAForgetAndARenameThatSurviveARestart) {
  ScratchDir dir("stored-compact");
  const fs::path big = make_fake_server(dir.path(), "big", "eula=true");
  const fs::path gone = make_fake_server(dir.path(), "gone", "eula=true");
  const fs::path data = dir.path() / "data";
  varn::settings::Settings file;
  file.servers.push_back(server_entry("srv-1", big, "Big", 1700000000000));
  file.servers.push_back(server_entry("srv-2", gone, "Gone", 1700000000001));
  // 3.2 MB of short Java arguments, each a line of its own when indented.
  const std::size_t base = compact_settings_text(file).size();
  const std::string argument = "-Dvarn.test=12345678";  // 23 bytes written compact, 32 indented
  file.servers[0].extra_jvm_args.assign((3'200'000 - base) / (argument.size() + 3), argument);
  write_compact_settings(data, file);
  ASSERT_GE(fs::file_size(data / "VARN" / "settings.json"), 3'190'000u);
  ASSERT_GT(varn::settings::settings_file_text(file).size(), varn::settings::kMaxSettingsFileBytes)
      << "indented, it would pass the cap";
  {
    Headless app(data);
    ASSERT_EQ(app.call("list_recent_servers")["value"].size(), 2u);
    ASSERT_EQ(app.call("forget_server", path_args(gone))["ok"], true);
    const Value renamed = app.call("rename_server", args({{"path", big.string()}, {"name", "Renamed"}}));
    ASSERT_EQ(renamed["ok"], true) << renamed.dump().substr(0, 300);
  }
  Headless again(data);
  const Value listed = again.call("list_recent_servers")["value"];
  ASSERT_EQ(listed.size(), 1u) << "the forgotten server stays forgotten";
  EXPECT_EQ(listed[0]["name"], "Renamed");
  EXPECT_EQ(listed[0]["directory"], big.string());
  EXPECT_TRUE(set_aside_files(data).empty());
}
