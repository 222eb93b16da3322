/*
 * Runs the folder opener with a small shell script in place of the file manager and compares the
 * arguments the script wrote down. The first tests call the opener and the allowed-folder check
 * directly, while the last two send commands through a session whose options name the script as
 * file manager. The record file stays once it is written, so every check that it is absent comes
 * before the first successful open of that test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/opener.hpp"
#include "test_support.hpp"

using namespace varn::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace json = varn::json;

namespace {

// A stand-in file manager that writes each argument it got on a line of its own.
struct FakeFileManager {
  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in the order of declaration.
  testing_support::TempDir tmp;
  fs::path program = tmp.path() / "fake-file-manager";
  fs::path record = tmp.path() / "opened.txt";
  // The script writes to a ".tmp" file and then renames it, so the record appears under its final
  // name only when it is complete and opened() can't read half of it.
  FakeFileManager() {
    std::ofstream s(program);
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << record.string() << ".tmp\"\nmv \""
      << record.string() << ".tmp\" \"" << record.string() << "\"\n";
    // Closed before the script is run: this flushes the text, and Linux refuses to execute a file
    // that is still open for writing.
    s.close();
    fs::permissions(program, fs::perms::owner_all);
  }
  // The script is a process of its own, so this polls for its record, up to 500 times 20 ms, about
  // 10 seconds. If the record doesn't appear, the stream fails to open and the result is an empty
  // string, so the comparison fails instead of hanging.
  std::string opened() {
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(20ms);
    std::ifstream in(record);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

}  // namespace

TEST(OpenFolder, HandsAFolderWithBlanksOverAsOneArgument) {
  FakeFileManager fm;
  fs::path folder = fm.tmp.path() / "My Server (1)";
  fs::create_directories(folder);
  EXPECT_EQ(open_in_explorer(folder, fm.program.string()), std::nullopt);
  // Had the path been split at its blanks, the record would hold three lines, "My", "Server" and
  // "(1)" at their ends, instead of one.
  EXPECT_EQ(fm.opened(), folder.string() + "\n");
}

TEST(OpenFolder, ShowsTheFolderOfAFileInsteadOfOpeningTheFile) {
  FakeFileManager fm;
  fs::path file = fm.tmp.path() / "world" / "run me.sh";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  EXPECT_EQ(open_in_explorer(file, fm.program.string()), std::nullopt);
  EXPECT_EQ(fm.opened(), (fm.tmp.path() / "world").string() + "\n");
}

TEST(OpenFolder, AMissingPathAndAProgramThatCannotStartGiveTheirErrors) {
  FakeFileManager fm;
  auto missing = open_in_explorer(fm.tmp.path() / "gone", fm.program.string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->kind, ErrorKind::notFound);
  EXPECT_EQ(missing->title, "That folder isn't there");
  EXPECT_EQ(missing->explanation, "It may have been moved or deleted since VARN last looked.");
  EXPECT_EQ(missing->context.at("path"), (fm.tmp.path() / "gone").string());
  EXPECT_TRUE(missing->actions.empty());
  EXPECT_FALSE(missing->technical.has_value());

  // The folder itself exists here, so the error can only come from starting the program.
  auto unstartable = open_in_explorer(fm.tmp.path(), "varn-no-such-file-manager");
  ASSERT_TRUE(unstartable.has_value());
  EXPECT_EQ(unstartable->kind, ErrorKind::internal);
  EXPECT_EQ(unstartable->operation, "open folder");
  EXPECT_EQ(unstartable->title, "VARN couldn't open that folder");
  EXPECT_EQ(unstartable->context.at("path"), fm.tmp.path().string());
  // Error 2 is ENOENT, the system's answer when the program to run isn't found.
  EXPECT_NE(unstartable->technical->find("(os error 2)"), std::string::npos);
  ASSERT_EQ(unstartable->actions.size(), 1u);
  EXPECT_EQ(unstartable->actions[0].remedy, Remedy::showDetails);
}

TEST(OpenFolder, ARevealedPathMustLieInsideTheAllowedFoldersAfterLinksAreResolved) {
  FakeFileManager fm;
  fs::path server = fm.tmp.path() / "server";
  fs::path backups = fm.tmp.path() / "backups";
  fs::path outside = fm.tmp.path() / "elsewhere";
  for (const auto& d : {server / "world", backups, outside}) fs::create_directories(d);
  // By its text this path lies inside the server folder, but the link leads outside, so comparing
  // path prefixes without resolving links would let it through.
  fs::create_directory_symlink(outside, server / "sneaky");
  const fs::path allowed[] = {server, backups};

  auto refused = reveal_in_allowed_folder(server / "sneaky", allowed, fm.program.string());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, ErrorKind::invalid);
  // The same trap without a link: the text starts with the server folder, yet ".." climbs out to
  // its neighbour.
  auto climbed = reveal_in_allowed_folder(server / ".." / "elsewhere", allowed, fm.program.string());
  ASSERT_TRUE(climbed.has_value());
  EXPECT_EQ(climbed->kind, ErrorKind::invalid);
  // Inside an allowed folder but absent, so the answer is the missing-folder error and not the
  // refusal the two paths above get.
  auto absent = reveal_in_allowed_folder(server / "nothing", allowed, fm.program.string());
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->title, "That folder isn't there");
  EXPECT_FALSE(fs::exists(fm.record));

  EXPECT_EQ(reveal_in_allowed_folder(server / "world", allowed, fm.program.string()), std::nullopt);
  EXPECT_EQ(fm.opened(), (server / "world").string() + "\n");
}

TEST(OpenFolder, RevealOpensAFolderThisRunsFolderDialogAnsweredAndNothingElseOutsideTheServer) {
  FakeFileManager fm;
  fs::path picked = fm.tmp.path() / "downloaded pack";
  fs::create_directories(picked / "world");
  AppState::Options options = testing_support::quiet_options();
  options.file_manager = fm.program.string();
  testing_support::CommandSession s(std::move(options));
  // Sends the path as the command's argument and returns the whole answer, so the checks can read
  // either "ok" or "error".
  auto reveal = [&](const fs::path& path) {
    json::Value args = json::Value::object();
    args["path"] = path.string();
    return s.call("reveal_in_explorer", args);
  };

  EXPECT_EQ(reveal(picked)["error"]["title"], "VARN only opens this server's folders");
  // The "answer" argument supplies the folder the dialog gives back. dump_compact adds the quotes
  // and escapes the path, so it fits into the JSON text as it is.
  s.send(R"({"id":"dialog","cmd":"plugin:dialog|open","args":{"answer":)" + json::dump_compact(picked.string()) + "}}");
  // The dialog's answer allows exactly the folder it named, not what lies below it.
  EXPECT_EQ(reveal(picked / "world")["error"]["title"], "VARN only opens this server's folders");
  EXPECT_FALSE(fs::exists(fm.record));
  json::Value shown = reveal(picked);
  EXPECT_EQ(shown["ok"], true) << shown;
  EXPECT_EQ(fm.opened(), picked.string() + "\n");
}

TEST(OpenFolder, RevealOpensTheFolderTheLastOpenRefusedAsNoServerAndNothingInsideIt) {
  FakeFileManager fm;
  fs::path typed = fm.tmp.path() / "not a server";
  fs::path other = fm.tmp.path() / "another";
  fs::create_directories(typed / "world");
  fs::create_directories(other);
  AppState::Options options = testing_support::quiet_options();
  options.file_manager = fm.program.string();
  testing_support::CommandSession s(std::move(options));
  auto call = [&](const char* name, const fs::path& path) {
    json::Value args = json::Value::object();
    args["path"] = path.string();
    return s.call(name, args);
  };

  EXPECT_EQ(call("reveal_in_explorer", typed)["error"]["title"], "VARN only opens this server's folders");
  json::Value refused = call("open_server", typed);
  // Asserted rather than expected, because the rest of the test depends on this refusal: it is
  // what makes the typed folder openable.
  ASSERT_EQ(refused["error"]["title"], "That folder isn't a Minecraft server") << refused;
  EXPECT_EQ(refused["error"]["context"]["path"], typed.string());
  EXPECT_EQ(call("reveal_in_explorer", typed / "world")["error"]["title"], "VARN only opens this server's folders");
  EXPECT_EQ(call("reveal_in_explorer", other)["error"]["title"], "VARN only opens this server's folders");
  // Four reveals or opens have been refused by now, and none of them started the file manager.
  EXPECT_FALSE(fs::exists(fm.record));
  json::Value shown = call("reveal_in_explorer", typed);
  EXPECT_EQ(shown["ok"], true) << shown;
  EXPECT_EQ(fm.opened(), typed.string() + "\n");

  // Only the last refusal counts.
  ASSERT_EQ(call("open_server", other)["error"]["title"], "That folder isn't a Minecraft server");
  // The refusal of the other folder took the place of this one, so a folder that opened a moment
  // ago is turned down again.
  EXPECT_EQ(call("reveal_in_explorer", typed)["error"]["title"], "VARN only opens this server's folders");
}
