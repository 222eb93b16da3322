// Every path a command takes is held to what the system takes before any work: a longer one is
// refused as too long (with no server open and nothing chosen in a dialog, so nothing but the
// refusal could answer otherwise), recorded where the command records its failures; one at the
// limit goes on to the command's own work.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_support.hpp"
#include "varn/platform/paths.hpp"

namespace varn::desktop {
namespace {

using testing_support::CommandSession;

json::Value args(std::initializer_list<std::pair<const std::string, json::Value>> pairs) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : pairs) out[k] = v;
  return out;
}

// An absolute path text of exactly `bytes` bytes.
std::string path_of(std::size_t bytes) { return "/" + std::string(bytes - 1, 'p'); }

json::Value new_server(const std::string& directory) {
  return args({{"spec", args({{"directory", directory},
                              {"source", "vanilla"},
                              {"minecraftVersion", "1.21.4"},
                              {"levelName", "world"},
                              {"seed", ""},
                              {"port", 25565},
                              {"maxPlayers", 10},
                              {"motd", "A test"},
                              {"difficulty", "normal"},
                              {"gamemode", "survival"},
                              {"onlineMode", false},
                              {"pvp", true},
                              {"hardcore", false},
                              {"viewDistance", 10}})}});
}

TEST(PathArguments, LongerThanTheSystemTakesAreRefusedAsTooLongBeforeAnyWork) {
  struct Row {
    const char* cmd;
    std::function<json::Value(const std::string& path)> with;
    const char* component;
    const char* operation;
    bool recorded;
    bool try_the_limit = true;  // a creation at the limit would go on to download
  };
  const Row rows[] = {
      {"open_server",
       [](const std::string& p) {
         return args({{"path", p}});
       },
       "app", "open server", true},
      {"identify_server",
       [](const std::string& p) {
         return args({{"path", p}});
       },
       "app", "identify server", true},
      {"forget_server",
       [](const std::string& p) {
         return args({{"path", p}});
       },
       "app", "forget server", true},
      {"rename_server",
       [](const std::string& p) {
         return args({{"path", p}, {"name", "A"}});
       },
       "app", "rename server", true},
      {"create_server", new_server, "provision", "create server", true, false},
      {"stop_unsupervised",
       [](const std::string& p) {
         return args({{"directory", p}, {"pid", 1}});
       },
       "supervisor", "stop unsupervised server", true},
      {"reveal_in_explorer",
       [](const std::string& p) {
         return args({{"path", p}});
       },
       "app", "open folder", false},
      {"export_diagnostics",
       [](const std::string& p) {
         return args({{"destination", p}});
       },
       "diagnostics", "export diagnostics", true},
      {"list_files",
       [](const std::string& p) {
         return args({{"path", p}});
       },
       "files", "access file", false},
      {"read_file",
       [](const std::string& p) {
         return args({{"path", p}});
       },
       "files", "access file", false},
      {"preview_image",
       [](const std::string& p) {
         return args({{"path", p}});
       },
       "files", "access file", false},
      {"export_file",
       [](const std::string& p) {
         return args({{"path", p}, {"destination", "/tmp/x"}});
       },
       "files", "access file", false},
      {"export_file",
       [](const std::string& p) {
         return args({{"path", "x"}, {"destination", p}});
       },
       "files", "access file", false},
      {"write_file",
       [](const std::string& p) {
         return args({{"path", p}, {"contents", ""}});
       },
       "files", "access file", true},
      {"create_folder",
       [](const std::string& p) {
         return args({{"path", p}});
       },
       "files", "access file", true},
      {"rename_path",
       [](const std::string& p) {
         return args({{"from", p}, {"to", "y"}});
       },
       "files", "access file", true},
      {"rename_path",
       [](const std::string& p) {
         return args({{"from", "x"}, {"to", p}});
       },
       "files", "access file", true},
      {"delete_paths",
       [](const std::string& p) {
         return args({{"paths", json::Value::array({"x", p})}});
       },
       "files", "access file", true},
      {"import_files",
       [](const std::string& p) {
         return args({{"sources", json::Value::array({p})}, {"directory", ""}});
       },
       "files", "access file", true},
      {"import_files",
       [](const std::string& p) {
         return args({{"sources", json::Value::array()}, {"directory", p}});
       },
       "files", "access file", true},
  };
  const std::string longest = path_of(platform::kLongestPathBytes);
  const std::string beyond = path_of(platform::kLongestPathBytes + 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cmd + std::string(" ") + row.with("P").dump());
    CommandSession s;
    const json::Value refused = s.call(row.cmd, row.with(beyond));
    ASSERT_EQ(refused["ok"], false);
    const json::Value& error = refused["error"];
    EXPECT_EQ(error["title"], "That path is too long");
    EXPECT_EQ(error["explanation"],
              "Your computer can't use a path that long. Choose a file or folder with a shorter path.");
    EXPECT_EQ(error["kind"], "invalid");
    EXPECT_EQ(error["component"], row.component);
    EXPECT_EQ(error["operation"], row.operation);
    EXPECT_EQ(error["actions"], json::Value::array()) << "nothing to try again";
    EXPECT_EQ(s.state().recent_errors().size(), row.recorded ? 1u : 0u);

    if (!row.try_the_limit) continue;
    const json::Value taken = s.call(row.cmd, row.with(longest));
    EXPECT_FALSE(taken["ok"] == false && taken["error"].is_object() &&
                 taken["error"]["title"] == "That path is too long")
        << "a path at the limit goes on to the command's own work";
  }
}

}  // namespace
}  // namespace varn::desktop
