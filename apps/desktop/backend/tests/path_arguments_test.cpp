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

// A command's arguments from their JSON text, with every string "@" in it replaced by `path`.
json::Value with_path(const char* text, const std::string& path) {
  json::Value value = json::parse(text);
  const std::function<void(json::Value&)> place = [&](json::Value& v) {
    if (v.is_string() && v == "@") v = path;
    if (v.is_structured())
      for (auto& item : v) place(item);
  };
  place(value);
  return value;
}

// An absolute path text of exactly `bytes` bytes.
std::string path_of(std::size_t bytes) { return "/" + std::string(bytes - 1, 'p'); }

constexpr const char* kNewServer =
    R"({"spec":{"directory":"@","source":"vanilla","minecraftVersion":"1.21.4","levelName":"world","seed":"",)"
    R"("port":25565,"maxPlayers":10,"motd":"A test","difficulty":"normal","gamemode":"survival",)"
    R"("onlineMode":false,"pvp":true,"hardcore":false,"viewDistance":10}})";

TEST(PathArguments, LongerThanTheSystemTakesAreRefusedAsTooLongBeforeAnyWork) {
  struct Row {
    const char* cmd;
    const char* args;  // "@" stands for the path
    const char* component;
    const char* operation;
    bool recorded;
    bool try_the_limit = true;  // a creation at the limit would go on to download
  };
  const Row rows[] = {
      {"open_server", R"({"path":"@"})", "app", "open server", true},
      {"identify_server", R"({"path":"@"})", "app", "identify server", true},
      {"forget_server", R"({"path":"@"})", "app", "forget server", true},
      {"rename_server", R"({"path":"@","name":"A"})", "app", "rename server", true},
      {"create_server", kNewServer, "provision", "create server", true, false},
      {"stop_unsupervised", R"({"directory":"@","pid":1})", "supervisor", "stop unsupervised server", true},
      {"reveal_in_explorer", R"({"path":"@"})", "app", "open folder", false},
      {"export_diagnostics", R"({"destination":"@"})", "diagnostics", "export diagnostics", true},
      {"list_files", R"({"path":"@"})", "files", "access file", false},
      {"read_file", R"({"path":"@"})", "files", "access file", false},
      {"preview_image", R"({"path":"@"})", "files", "access file", false},
      {"export_file", R"({"path":"@","destination":"/tmp/x"})", "files", "access file", false},
      {"export_file", R"({"path":"x","destination":"@"})", "files", "access file", false},
      {"write_file", R"({"path":"@","contents":""})", "files", "access file", true},
      {"create_folder", R"({"path":"@"})", "files", "access file", true},
      {"rename_path", R"({"from":"@","to":"y"})", "files", "access file", true},
      {"rename_path", R"({"from":"x","to":"@"})", "files", "access file", true},
      {"delete_paths", R"({"paths":["x","@"]})", "files", "access file", true},
      {"import_files", R"({"sources":["@"],"directory":""})", "files", "access file", true},
      {"import_files", R"({"sources":[],"directory":"@"})", "files", "access file", true},
  };
  const std::string longest = path_of(platform::kLongestPathBytes);
  const std::string beyond = path_of(platform::kLongestPathBytes + 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cmd + std::string(" ") + row.args);
    CommandSession s;
    const json::Value refused = s.call(row.cmd, with_path(row.args, beyond));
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
    const json::Value taken = s.call(row.cmd, with_path(row.args, longest));
    EXPECT_FALSE(taken["ok"] == false && taken["error"].is_object() &&
                 taken["error"]["title"] == "That path is too long")
        << "a path at the limit goes on to the command's own work";
  }
}

}  // namespace
}  // namespace varn::desktop
