// A server folder is hostile input: planted links, named pipes and endless files, end to end
// through varn-headless with the fake server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "commands/setup_support.hpp"

using namespace varn::desktop::testing_support;
using varn::json::Value;

namespace {

bool is_regular_not_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Writer {
  const char* name;
  const char* file;  // the file the command writes in the server folder
  std::function<Value(Headless&)> run;
  const char* written;  // a line the new file holds
};

// The pre-planted link names: the target itself, and temporary names writers used to use.
struct Plant {
  const char* what;
  std::function<void(const fs::path& server, const char* file, const fs::path& canary)> plant;
};

}  // namespace

TEST(ServerFolderWrites, NeverWriteThroughAPlantedLinkToAnOutsideFile) {
  const Writer writers[] = {
      {"save_server_properties", "server.properties",
       [](Headless& app) {
         Value a = Value::object();
         a["changes"] = Value::object();
         a["changes"]["max-players"] = "7";
         return app.call("save_server_properties", a);
       },
       "max-players=7"},
      {"accept_eula", "eula.txt", [](Headless& app) { return app.call("accept_eula"); }, "eula=true"},
  };
  const Plant plants[] = {
      {"the file itself is a link to the canary",
       [](const fs::path& s, const char* file, const fs::path& canary) {
         fs::remove(s / file);
         fs::create_symlink(canary, s / file);
       }},
      {"a relative link climbing out to the canary",
       [](const fs::path& s, const char* file, const fs::path&) {
         fs::remove(s / file);
         fs::create_symlink("../outside/canary.txt", s / file);
       }},
      {"the old fixed temporary name is a link to the canary",
       [](const fs::path& s, const char* file, const fs::path& canary) {
         fs::create_symlink(canary, s / (std::string(file) + ".tmp"));
       }},
      {"a dangling link to a new outside file",
       [](const fs::path& s, const char* file, const fs::path& canary) {
         fs::remove(s / file);
         fs::create_symlink(canary.parent_path() / "created.txt", s / file);
       }},
  };
  for (const Writer& w : writers) {
    for (const Plant& p : plants) {
      SCOPED_TRACE(std::string(w.name) + ": " + p.what);
      ScratchDir dir("planted");
      fs::path server = make_fake_server(dir.path(), "srv", "eula=false");
      fs::create_directories(dir.path() / "outside");
      const fs::path canary = dir.path() / "outside" / "canary.txt";
      write_text(canary, "outside text\n");
      Headless app(dir.path() / "data");
      ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);
      p.plant(server, w.file, canary);

      Value answer = w.run(app);
      EXPECT_EQ(answer["ok"], true) << answer.dump();
      EXPECT_EQ(read_text(canary), "outside text\n");
      EXPECT_FALSE(fs::exists(dir.path() / "outside" / "created.txt"));
      // The link was replaced by the file itself, inside the folder.
      EXPECT_TRUE(is_regular_not_link(server / w.file));
      EXPECT_NE(read_text(server / w.file).find(w.written), std::string::npos) << read_text(server / w.file);
    }
  }
}

// A named pipe with no writer used to block identification for ever, and with it every later
// open, create and start behind the attach gate.
TEST(ServerFolderReads, ANamedPipeForAJarOrEulaIsReportedAndBlocksNothing) {
  ScratchDir dir("pipes");
  fs::path jar_pipe = make_fake_server(dir.path(), "jar-pipe", "eula=true");
  fs::remove(jar_pipe / "server.jar");
  ASSERT_EQ(::mkfifo((jar_pipe / "server.jar").c_str(), 0644), 0);
  fs::path eula_pipe = make_fake_server(dir.path(), "eula-pipe", nullptr);
  ASSERT_EQ(::mkfifo((eula_pipe / "eula.txt").c_str(), 0644), 0);
  fs::path endless = make_fake_server(dir.path(), "endless", nullptr);
  fs::create_symlink("/dev/zero", endless / "eula.txt");
  fs::path good = make_fake_server(dir.path(), "good", "eula=true");

  Headless app(dir.path() / "data");
  Value jar = app.call("identify_server", path_args(jar_pipe));
  ASSERT_EQ(jar["ok"], true) << jar.dump();
  bool reported = false;
  for (const auto& line : jar["value"]["evidence"])
    reported = reported || line == "could not read server.jar: not a regular file (a named pipe)";
  EXPECT_TRUE(reported) << jar["value"]["evidence"].dump();

  // More previews than there are async workers: the EULA read must not take one each.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    Value eula = app.call("identify_server", path_args(i % 2 ? eula_pipe : endless));
    ASSERT_EQ(eula["ok"], true) << eula.dump();
    EXPECT_EQ(eula["value"]["eula"], "unknown");
  }
  Value opened = app.call("open_server", path_args(good));
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["value"]["eula"], "accepted");
}

TEST(ServerFolderReads, AServerPropertiesFileBeyondItsCapIsRefusedWithAReason) {
  ScratchDir dir("props-cap");
  fs::path server = make_fake_server(dir.path(), "srv", "eula=true");
  Headless app(dir.path() / "data");
  ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);
  const std::string huge = "motd=" + std::string(5 * 1024 * 1024, 'x') + "\n";
  write_text(server / "server.properties", huge);
  Value answer = app.call("server_properties");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"]["title"], "VARN couldn't read the server's settings") << answer.dump();
  EXPECT_EQ(answer["error"]["technical"], "larger than the limit of 4 MiB");
  Value a = Value::object();
  a["changes"] = Value::object();
  a["changes"]["max-players"] = "7";
  EXPECT_EQ(app.call("save_server_properties", a)["error"]["technical"], "larger than the limit of 4 MiB");
  EXPECT_EQ(fs::file_size(server / "server.properties"), huge.size());
}

// A settings file that could not be read is set aside; the user is told where it went when the
// (now empty) server list is first shown, once.
TEST(SettingsFile, TheSetAsideCopyIsNamedWhenTheServerListFirstShows) {
  ScratchDir dir("set-aside");
  fs::create_directories(dir.path() / "data" / "VARN");
  write_text(dir.path() / "data" / "VARN" / "settings.json", "{\"servers\": [");
  Headless app(dir.path() / "data");
  Value first = app.call("list_recent_servers");
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["value"], Value::array());
  Value second = app.call("list_recent_servers");
  ASSERT_EQ(second["ok"], true);
  std::vector<Value> notices;
  for (const auto& line : app.lines())
    if (line.value("event", "") == "varn:notice") notices.push_back(line["payload"]);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["title"], "VARN couldn't read its settings file");
  const std::string body = notices[0]["body"];
  const std::string kept_prefix = "It was kept as " + (dir.path() / "data" / "VARN" / "settings.corrupt-").string();
  ASSERT_EQ(body.rfind(kept_prefix, 0), 0u) << body;
  const std::string kept = body.substr(15, body.find(".json ") + 5 - 15);
  EXPECT_EQ(read_text(kept), "{\"servers\": [");
}
