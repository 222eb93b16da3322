// The file commands through the dispatcher: arguments, answers, rejections and which of them
// the error recorder keeps.
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "files/file_tree.hpp"
#include "test_support.hpp"
#include "varn/log/log.hpp"

namespace varn::desktop {
namespace {

using testing_support::CommandSession;
using testing_support::FileTree;
using testing_support::slurp;
using testing_support::spit;
namespace fs = std::filesystem;

// Builds the argument object for a call. Keys are assigned one after another, so a key given twice
// keeps its last value.
json::Value args(std::initializer_list<std::pair<const std::string, json::Value>> pairs) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : pairs) out[k] = v;
  return out;
}

// Two of these calls would succeed on an open server without touching a file: a blank search and
// an import of no sources both answer an empty list. Getting the error here too shows that the
// check for an open server comes before the arguments are acted on.
TEST(FileCommands, EveryCommandSaysNoServerIsOpenBeforeReadingAnything) {
  CommandSession s;
  const std::pair<std::string, json::Value> calls[] = {
      {"list_files", args({{"path", ""}})},
      {"read_file", args({{"path", "x"}})},
      {"write_file", args({{"path", "x"}, {"contents", ""}})},
      {"create_folder", args({{"path", "x"}})},
      {"rename_path", args({{"from", "x"}, {"to", "y"}})},
      {"delete_paths", args({{"paths", json::Value::array({"x"})}})},
      {"import_files", args({{"sources", json::Value::array()}, {"directory", ""}})},
      {"export_file", args({{"path", "x"}, {"destination", "/tmp/y"}})},
      {"preview_image", args({{"path", "x"}})},
      {"open_server_folder", json::Value::object()},
      {"search_files", args({{"query", "   "}})},
  };
  for (const auto& [cmd, a] : calls) {
    auto answer = s.call(cmd, a);
    ASSERT_FALSE(answer["ok"].get<bool>()) << cmd;
    EXPECT_EQ(answer["error"]["title"], "No server is open") << cmd;
    EXPECT_EQ(answer["error"]["component"], "app") << cmd;
  }
  // Looked at once after the whole loop, so a record left by any of the calls would show,
  // including the ones that change files.
  EXPECT_TRUE(s.state().recent_errors().empty()) << "no sandbox failure is recorded";
}

TEST(FileCommands, AServerFolderThatIsGoneOrAFileIsTheServerFoldersError) {
  FileTree tree;
  CommandSession s;
  // Opening takes the path even though nothing exists there. The problem only surfaces when a
  // command needs the folder.
  s.open(tree.base() / "gone");
  auto gone = s.call("list_files", args({{"path", ""}}));
  EXPECT_EQ(gone["error"]["kind"], "notFound");
  EXPECT_EQ(gone["error"]["title"], "VARN couldn't find that file");
  EXPECT_NE(gone["error"]["explanation"].get<std::string>().find("the server folder"), std::string::npos);
  s.open(tree.root() / "server.properties");
  auto file = s.call("write_file", args({{"path", "x"}, {"contents", ""}}));
  EXPECT_EQ(file["error"]["title"], "That's a file, not a folder");
  // The command was a write, yet the operation named is the listing one: the failure belongs to
  // the server folder itself, before the path "x" plays any part. For the same reason it is not
  // recorded, although a failed write inside a good server folder is.
  EXPECT_EQ(file["error"]["operation"], "list files");
  EXPECT_TRUE(s.state().recent_errors().empty());
}

TEST(FileCommands, ListReadWriteAndCreateAnswerThePagesRecords) {
  FileTree tree;
  CommandSession s;
  s.open(tree.root());
  auto listed = s.call("list_files", args({{"path", "sub"}}));
  ASSERT_TRUE(listed["ok"].get<bool>());
  // The tree puts one folder, deep, and one file, file.txt, into sub. Folders come first, so index
  // 0 is the folder and index 1 the text file.
  ASSERT_EQ(listed["value"].size(), 2u);
  const auto& first = listed["value"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys as well as their names, so moving a field in
  // the record fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "isDir", "size", "modifiedMs", "kind"}));
  EXPECT_EQ(first["path"], "sub/deep");
  EXPECT_EQ(listed["value"][1]["kind"], "text");

  auto read = s.call("read_file", args({{"path", "sub/file.txt"}}));
  EXPECT_EQ(read["value"], json::parse(R"({"path":"sub/file.txt","contents":"inside","lossy":false})"));
  auto written = s.call("write_file", args({{"path", "sub/file.txt"}, {"contents", "new"}}));
  // A write has nothing to give back: success is a null value, and the file on disk is the proof.
  EXPECT_TRUE(written["value"].is_null());
  EXPECT_EQ(slurp(tree.root() / "sub" / "file.txt"), "new");
  auto made = s.call("create_folder", args({{"path", "plugins"}}));
  EXPECT_TRUE(made["ok"].get<bool>());
  EXPECT_TRUE(fs::is_directory(tree.root() / "plugins"));
}

TEST(FileCommands, FailuresThatChangeFilesAreRecordedAndReadsAreNot) {
  FileTree tree;
  CommandSession s;
  s.open(tree.root());
  auto read = s.call("read_file", args({{"path", "missing.txt"}}));
  EXPECT_EQ(read["error"]["title"], "That file isn't there any more");
  EXPECT_EQ(read["error"]["context"]["path"], "missing.txt");
  EXPECT_EQ(read["error"]["technical"], "missing.txt does not exist");
  EXPECT_TRUE(s.state().recent_errors().empty());
  auto listed = s.call("list_files", args({{"path", "../x"}}));
  EXPECT_EQ(listed["error"]["title"], "VARN won't open that");
  // No save dialog ever answered /tmp/x, yet the answer is about the missing file and not about
  // the destination. The source is therefore looked at before the destination is judged.
  auto exported = s.call("export_file", args({{"path", "missing.txt"}, {"destination", "/tmp/x"}}));
  EXPECT_EQ(exported["error"]["kind"], "notFound");
  EXPECT_TRUE(s.state().recent_errors().empty());

  auto write = s.call("write_file", args({{"path", "nope/x.txt"}, {"contents", "x"}}));
  EXPECT_EQ(write["error"]["kind"], "notFound");
  auto made = s.call("create_folder", args({{"path", "sub"}}));
  EXPECT_EQ(made["error"]["title"], "Something with that name is already there");
  // An empty `from` means the server folder itself. Moving it is refused with the same words as
  // deleting it.
  auto moved = s.call("rename_path", args({{"from", ""}, {"to", "x"}}));
  EXPECT_EQ(moved["error"]["title"], "VARN won't delete the server folder");
  // The three are the write, the folder creation and the rename. The failed read, listing and
  // export above left nothing, which the earlier check for an empty recorder pins down before
  // these run.
  EXPECT_EQ(s.state().recent_errors().size(), 3u);
}

// Of a.txt, b.txt and c.txt only b.txt does not exist. So a.txt is gone, b.txt gives the error and
// c.txt is never reached: what was deleted before a failure is not put back.
TEST(FileCommands, DeleteLogsEachPathFirstAndStopsAtTheFirstFailure) {
  FileTree tree;
  spit(tree.root() / "a.txt", "a");
  spit(tree.root() / "c.txt", "c");
  CommandSession s;
  s.open(tree.root());
  log::Capture capture;
  auto answer = s.call("delete_paths", args({{"paths", json::Value::array({"a.txt", "b.txt", "c.txt"})}}));
  EXPECT_EQ(answer["error"]["kind"], "notFound");
  EXPECT_EQ(answer["error"]["context"]["path"], "b.txt");
  EXPECT_FALSE(fs::exists(tree.root() / "a.txt"));
  EXPECT_TRUE(fs::exists(tree.root() / "c.txt"));
  std::vector<std::string> logged;
  // Other events may be captured during the call, so only those with the deletion message are
  // compared.
  for (const auto& e : capture.events())
    if (e.message == "deleting from the server folder") {
      EXPECT_EQ(e.target, "varn_desktop::cmd::files");
      EXPECT_EQ(e.level, log::Level::info);
      logged.push_back(*e.field("path"));
    }
  // b.txt is logged although deleting it failed, which can only be so if the line is written
  // before the attempt. c.txt is absent because the loop had already stopped.
  EXPECT_EQ(logged, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(s.state().recent_errors().size(), 1u);
  auto none = s.call("delete_paths", args({{"paths", json::Value::array()}}));
  EXPECT_TRUE(none["ok"].get<bool>());
}

TEST(FileCommands, ImportAndExportUseOnlyPathsThisRunsDialogsAnswered) {
  FileTree tree;
  const fs::path picked = tree.chosen_folder() / "pack.zip";
  spit(picked, "zip");
  CommandSession s;
  s.open(tree.root());
  // The file exists and is readable, so the only thing wrong with this import is that no open
  // dialog has answered with its path.
  auto refused = s.call("import_files",
                        args({{"sources", json::Value::array({picked.native()})}, {"directory", "sub"}}));
  EXPECT_EQ(refused["error"]["title"], "VARN won't open that");
  EXPECT_EQ(s.state().recent_errors().size(), 1u);
  // Stands in for the user picking the file. The next call repeats the refused one word for word,
  // so this record alone makes the difference.
  s.state().dialog_choices().record(DialogKind::open, {picked.native()});
  auto imported = s.call("import_files",
                         args({{"sources", json::Value::array({picked.native()})}, {"directory", "sub"}}));
  EXPECT_EQ(imported["value"], json::Value::array({"sub/pack.zip"}));
  // With no sources the directory is not complained about, even though no/such does not exist.
  auto empty = s.call("import_files", args({{"sources", json::Value::array()}, {"directory", "no/such"}}));
  EXPECT_EQ(empty["value"], json::Value::array());

  const fs::path destination = tree.chosen_folder() / "copy.txt";
  auto unchosen = s.call("export_file", args({{"path", "sub/file.txt"}, {"destination", destination.native()}}));
  EXPECT_EQ(unchosen["error"]["title"], "VARN won't open that");
  // A refused export must not leave an empty or partial file at the destination.
  EXPECT_FALSE(fs::exists(destination));
  // The choice has to be recorded as a save answer, since exports and imports look at different
  // kinds of dialog.
  s.state().dialog_choices().record(DialogKind::save, {destination.native()});
  auto exported = s.call("export_file", args({{"path", "sub/file.txt"}, {"destination", destination.native()}}));
  EXPECT_TRUE(exported["ok"].get<bool>());
  EXPECT_EQ(slurp(destination), "inside");
}

TEST(FileCommands, SearchAndPreviewAnswerListsAndBase64) {
  FileTree tree;
  spit(tree.root() / "icon.png", "abc");
  CommandSession s;
  s.open(tree.root());
  auto found = s.call("search_files", args({{"query", "ICON"}}));
  ASSERT_EQ(found["value"].size(), 1u);
  EXPECT_EQ(found["value"][0]["kind"], "image");
  auto preview = s.call("preview_image", args({{"path", "icon.png"}}));
  // Three bytes fill exactly four base64 characters, so "abc" becomes YWJj with no padding.
  EXPECT_EQ(preview["value"], "YWJj");
  auto blank = s.call("search_files", args({{"query", " "}}));
  EXPECT_EQ(blank["value"], json::Value::array());
}

TEST(FileCommands, DiskUsageMeasuresTheConfiguredWorldTheBackupsAndTheRest) {
  CommandSession s;
  auto none = s.call("disk_usage", json::Value::object());
  EXPECT_EQ(none["error"]["title"], "No server is open");
  FileTree tree;
  // The world's name may be a nested path. Here it points at sub/deep, where r.mca is the only
  // file, so the world must measure exactly 700 bytes.
  spit(tree.root() / "server.properties", "level-name=sub/deep\n");
  spit(tree.root() / "sub" / "deep" / "r.mca", std::string(700, 'r'));
  fs::create_directories(tree.root() / "backups");
  spit(tree.root() / "backups" / "b.zip", std::string(300, 'b'));
  s.open(tree.root());
  auto usage = s.call("disk_usage", json::Value::object());
  ASSERT_TRUE(usage["ok"].get<bool>()) << usage;
  std::vector<std::string> keys;
  for (auto it = usage["value"].begin(); it != usage["value"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"worldName", "worldBytes", "totalBytes", "backupsBytes", "freeBytes"}));
  EXPECT_EQ(usage["value"]["worldName"], "sub/deep");
  EXPECT_EQ(usage["value"]["worldBytes"], 700);
  EXPECT_EQ(usage["value"]["backupsBytes"], 300);
  // The free space is that of the real disk, so no exact figure can be expected.
  EXPECT_GT(usage["value"]["freeBytes"].get<std::uint64_t>(), 0u);
  // The properties are changed while the server stays open, and the next call must already see the
  // new name: it is not remembered from the first measurement.
  spit(tree.root() / "server.properties", "level-name=../outside\n");
  auto escaped = s.call("disk_usage", json::Value::object());
  EXPECT_EQ(escaped["value"]["worldName"], "../outside");
  // A world outside the server folder keeps its configured name in the answer but counts as 0
  // bytes, and the command does not fail.
  EXPECT_EQ(escaped["value"]["worldBytes"], 0);
}

TEST(FileCommands, AMissingArgumentIsAPlainTextRefusal) {
  FileTree tree;
  CommandSession s;
  s.open(tree.root());
  auto answer = s.call("rename_path", args({{"from", "x"}}));
  // Here the error is a bare string and not the usual object with a kind and a title, so code that
  // reads those fields must allow for both shapes.
  EXPECT_EQ(answer["error"],
            "invalid args `to` for command `rename_path`: command rename_path missing required key to");
}

}  // namespace
}  // namespace varn::desktop
