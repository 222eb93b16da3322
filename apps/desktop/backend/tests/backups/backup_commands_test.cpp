// The backup and restore commands end to end: varn-headless with the fake Minecraft server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/headless_process.hpp"
#include "commands/setup_support.hpp"
#include "shared/backups/views.hpp"
#include "shared/backups/wording.hpp"
#include "shared/backups/worldsync.hpp"

using namespace varn::desktop::testing_support;
using varn::json::Value;
namespace bk = varn::backup;
namespace shared = varn::desktop::shared;

namespace {

// Builds a command's argument object from key and value pairs. A key given twice keeps its last
// value, since each pair is assigned in turn.
Value args_of(std::initializer_list<std::pair<const char*, Value>> pairs) {
  Value a = Value::object();
  for (const auto& [k, v] : pairs) a[k] = v;
  return a;
}

Value id_args(const std::string& id) { return args_of({{"id", id}}); }

// Names of events from `from` on, each with its payload.
std::vector<std::pair<std::string, Value>> events_from(Headless& app, std::size_t from) {
  // `from` is a line count taken before the action under test, so older events are left out. The
  // lines are copied once: an event that arrives after this call is not seen, so callers first
  // wait for the command's answer.
  std::vector<std::pair<std::string, Value>> out;
  auto lines = app.lines();
  // Answers to commands share this stream with the events; lines without an "event" key are passed
  // over.
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].contains("event")) out.emplace_back(lines[i]["event"].get<std::string>(), lines[i]["payload"]);
  return out;
}

// Waits until the file holds `text` (the fake server logs every console line it receives).
bool wait_file_contains(const fs::path& file, const std::string& text) {
  // 1200 tries with 50 ms between them give up after about a minute. The file is read whole each
  // time, so text that arrived in several writes is still found.
  for (int i = 0; i < 1200; ++i) {
    if (read_text(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A scratch folder holding a fake server, and the headless program that will work on it. The
// member order matters: `server` and `app` are built from `dir`, and destruction runs the other
// way, so the program goes before its folder. Despite the name, the server is not open until
// open() is called, which lets a test plant files first.
struct OpenedServer {
  ScratchDir dir;
  fs::path server;
  Headless app;
  explicit OpenedServer(const std::string& tag, const std::string& properties = "",
                        std::vector<std::string> run_as = {})
      : dir(tag),
        server(make_fake_server(dir.path(), "Backed Up", "eula=true")),
        app(dir.path() / "data", std::move(run_as)) {
    fs::create_directories(server / "world");
    write_text(server / "world" / "level.dat", "level one");
    write_text(server / "world" / "region.mca", std::string(200000, 'r'));
    if (!properties.empty()) write_text(server / "fake-server.properties", properties);
  }
  // A failed ASSERT returns from this helper only; the test that called it goes on. The same holds
  // for start_and_wait.
  void open() {
    Value opened = app.call("open_server", path_args(server));
    ASSERT_EQ(opened["ok"], true) << opened.dump();
  }
  Value create(const std::string& label) { return app.call("create_backup", args_of({{"label", label}})); }
  void start_and_wait(const char* until) {
    // Counted before the start is sent, because the awaited event may be written before the
    // command's answer; counting afterwards could miss it and wait in vain.
    std::size_t before = app.lines().size();
    Value started = app.call("start_server");
    ASSERT_EQ(started["ok"], true) << started.dump();
    ASSERT_GE(app.wait_supervisor_event(until, before), 0);
  }
};

// Splits the fake server's log of received console lines. Text after the last newline is dropped,
// so a half-written line is not reported: "a\nb" gives just "a".
std::vector<std::string> console_lines(const fs::path& server) {
  std::vector<std::string> out;
  std::string text = read_text(server / "stdin.log"), line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

}  // namespace

// Sends well-formed arguments to each command, so the missing server is the one thing left to
// refuse. The backup ids name nothing real, which shows that the open server is checked before the
// id.
TEST(BackupCommands, EveryCommandOnTheOpenServerRefusesWhenNoneIsOpen) {
  ScratchDir dir("backup-none");
  Headless app(dir.path() / "data");
  const std::vector<std::pair<std::string, Value>> calls = {
      {"list_backups", Value::object()},
      {"create_backup", args_of({{"label", "x"}})},
      {"verify_backup", id_args("backup-1-000")},
      {"delete_backup", args_of({{"id", "backup-1-000"}, {"confirmed", true}})},
      {"backup_archive_path", id_args("backup-1-000")},
      {"backups_location", Value::object()},
      {"plan_restore", id_args("backup-1-000")},
      {"restore_backup", id_args("backup-1-000")},
  };
  for (const auto& [name, args] : calls) {
    Value answer = app.call(name, args);
    ASSERT_EQ(answer["ok"], false) << name;
    EXPECT_EQ(answer["error"]["title"], "No server is open") << name;
  }
  // A missing folder gets its own title even with no server open, so existence is judged before
  // the question of which server the folder belongs to.
  Value reveal = app.call("reveal_in_explorer", path_args(dir.path() / "missing"));
  EXPECT_EQ(reveal["error"]["title"], "That folder isn't there");
  // The program is ended before its log is read, here and in the next test, so that the log is
  // complete.
  app.finish();
  EXPECT_EQ(app.log_text().find("No server is open"), std::string::npos) << "never recorded";
}

// Follows one manual backup through its life: made, announced, listed, verified, refused deletion,
// deleted, then asked for again. The leftovers of an interrupted backup and restore are planted
// before open(), because opening is what triggers their removal.
TEST(BackupCommands, ABackupOfAStoppedServerIsListedVerifiedFoundAndDeletedOnlyWhenConfirmed) {
  OpenedServer s("backup-stopped");
  fs::create_directories(s.server / "backups");
  write_text(s.server / "backups" / "backup-1-000.part", "left by a crash");
  // What a restore cut short leaves: garbage, except the old items of a swap it never finished.
  for (const char* folder :
       {"backups/.restore-discarded/world", ".restore-staging/world", "backups/.restore-replaced/world"})
    fs::create_directories(s.server / folder);
  write_text(s.server / "backups" / ".restore-discarded" / "world" / "old.dat", "deleted after a restore");
  write_text(s.server / ".restore-staging" / "world" / "new.dat", "unpacked, never swapped in");
  write_text(s.server / "backups" / ".restore-replaced" / "world" / "level.dat", "the only copy");
  s.open();
  // Checked straight after the open has answered, so this sweep must be done by then; the
  // restore's leftovers are checked later, after a backup.
  EXPECT_FALSE(fs::exists(s.server / "backups" / "backup-1-000.part")) << "opening sweeps interrupted backups";

  Value location = s.app.call("backups_location");
  EXPECT_EQ(location["value"], (s.server / "backups").string());
  EXPECT_EQ(s.app.call("list_backups")["value"], Value::array());

  const std::size_t before = s.app.lines().size();
  // The blanks around the label must go while the one inside it stays.
  Value made = s.create(" \t Before update \n");
  ASSERT_EQ(made["ok"], true) << made.dump();
  // The restore's leftovers go after the open has answered, the folder held: the backup waited.
  EXPECT_FALSE(fs::exists(s.server / "backups" / ".restore-discarded"));
  EXPECT_FALSE(fs::exists(s.server / ".restore-staging"));
  EXPECT_EQ(read_text(s.server / "backups" / ".restore-replaced" / "world" / "level.dat"), "the only copy");
  const Value& v = made["value"];
  // The expected list is not alphabetical, so the order of the keys counts as well as their names.
  // A field added to the view must be added here in its place.
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"id", "label", "createdMs", "sizeBytes", "fileCount", "reason",
                                                  "reasonLabel", "protected", "consistency", "consistencyLabel",
                                                  "warning", "minecraftVersion", "varnVersion", "leftOut"}));
  EXPECT_TRUE(v["leftOut"].is_null()) << "nothing was left out";
  EXPECT_EQ(v["label"], "Before update");
  EXPECT_EQ(v["reason"], "manual");
  EXPECT_EQ(v["reasonLabel"], "Manual");
  // A manual backup is protected, and that is what the unconfirmed deletion further down runs
  // into.
  EXPECT_EQ(v["protected"], true);
  EXPECT_EQ(v["consistency"], "serverstopped");
  EXPECT_EQ(v["consistencyLabel"], "Taken while the server was stopped");
  EXPECT_TRUE(v["warning"].is_null());
  const std::string id = v["id"];

  bool archiving = false, notice = false;
  // The events are read once, after the answer, so both the archiving progress and the notice must
  // have been written before the command answered.
  for (const auto& [name, payload] : events_from(s.app, before)) {
    if (name == "backup:progress" && payload["phase"] == "archiving") archiving = true;
    if (name == "varn:notice" && payload["title"] == "Backup finished") {
      notice = true;
      EXPECT_EQ(payload["tone"], "success");
      // rfind with position 0 tests for a prefix. The size after the bracket is left open, since
      // it depends on how well the archive compresses.
      EXPECT_EQ(payload["body"].get<std::string>().rfind("\"Before update\" was saved (", 0), 0u) << payload.dump();
    }
  }
  EXPECT_TRUE(archiving);
  EXPECT_TRUE(notice);

  // A label of blanks alone is trimmed to nothing and replaced by the default, not refused.
  Value blank = s.create("   ");
  ASSERT_EQ(blank["ok"], true) << blank.dump();
  EXPECT_EQ(blank["value"]["label"], "Manual backup");

  Value listed = s.app.call("list_backups");
  ASSERT_EQ(listed["value"].size(), 2u);
  EXPECT_EQ(listed["value"][0]["label"], "Manual backup") << "newest first";

  Value path = s.app.call("backup_archive_path", id_args(id));
  EXPECT_EQ(path["value"], (s.server / "backups" / (id + ".zip")).string());
  EXPECT_EQ(s.app.call("verify_backup", id_args(id))["ok"], true);

  // Without confirmation the archive must survive; the checks on the zip file before and after the
  // confirmed call prove that the flag decides, not just the answer.
  Value refused = s.app.call("delete_backup", args_of({{"id", id}, {"confirmed", false}}));
  ASSERT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"]["title"], "That's a backup you made on purpose");
  EXPECT_EQ(refused["error"]["explanation"],
            "\"Before update\" was created manually, so VARN won't delete it without you confirming. Deleting a "
            "backup cannot be undone.");
  EXPECT_TRUE(fs::exists(s.server / "backups" / (id + ".zip")));
  EXPECT_EQ(s.app.call("delete_backup", args_of({{"id", id}, {"confirmed", true}}))["ok"], true);
  EXPECT_FALSE(fs::exists(s.server / "backups" / (id + ".zip")));

  // The deleted id is used again on purpose: the error must carry it in its context so that the
  // user's report names the backup.
  Value gone = s.app.call("verify_backup", id_args(id));
  EXPECT_EQ(gone["error"]["title"], "That backup is no longer there");
  EXPECT_EQ(gone["error"]["context"]["backup_id"], id);

  // This folder exists, unlike the one in the previous test, but it is the parent of the server
  // folder, so it is refused for its place.
  EXPECT_EQ(s.app.call("reveal_in_explorer", path_args(s.dir.path()))["error"]["title"],
            "VARN only opens this server's folders");
  s.app.finish();
  const std::string log = s.app.log_text();
  EXPECT_NE(log.find("cleared interrupted backups"), std::string::npos);
  EXPECT_NE(log.find("That's a backup you made on purpose"), std::string::npos) << "the refusal is recorded";
}

// Uses file names that Linux accepts but Windows treats specially, to pin down which are left out.
// A reserved name and a colon inside a time stamp are kept; a name that reads as a drive or as a
// root is not. Hence two of the four planted files are reported.
TEST(BackupCommands, LabelsAreTrimmedOfUnicodeBlanksAndWhatABackupLeftOutIsToldAndListed) {
  OpenedServer s("backup-left-out");
  write_text(s.server / "aux.txt", "an ordinary name here");
  write_text(s.server / "world" / "2024-01-01T10:00:00.log", "a colon-stamped log");
  write_text(s.server / "world" / "C:", "a drive on Windows");
  write_text(s.server / "\\lead", "a root on Windows");
  s.open();
  const std::size_t before = s.app.lines().size();
  // Ideographic space, no-break space and em space surround the label, so trimming ASCII blanks
  // alone would fail here.
  Value made = s.create("\u3000\u00a0Before update\u2003\n");
  ASSERT_EQ(made["ok"], true) << made.dump();
  EXPECT_EQ(made["value"]["label"], "Before update");
  // The paths come in byte order, not in the order of writing: the backslash sorts before "w".
  const std::string told = "2 files could not be included: \"\\lead\", \"world/C:\".";
  EXPECT_EQ(made["value"]["leftOut"]["count"], 2);
  EXPECT_EQ(made["value"]["leftOut"]["paths"], Value::array({"\\lead", "world/C:"}));
  EXPECT_EQ(made["value"]["leftOut"]["text"], told);
  bool noticed = false;
  for (const auto& [name, payload] : events_from(s.app, before)) {
    if (name != "varn:notice" || payload["title"] != "Backup finished") continue;
    noticed = true;
    // The sentence is appended to the usual body after a space, so the test looks at the end and
    // leaves the size in front unchecked.
    EXPECT_TRUE(payload["body"].get<std::string>().ends_with(" " + told)) << payload.dump();
  }
  EXPECT_TRUE(noticed);
  Value listed = s.app.call("list_backups");
  ASSERT_EQ(listed["value"].size(), 1u);
  EXPECT_EQ(listed["value"][0]["leftOut"], made["value"]["leftOut"]) << "the view says it on every listing";

  Value ideographic = s.create("\u3000");
  ASSERT_EQ(ideographic["ok"], true) << ideographic.dump();
  EXPECT_EQ(ideographic["value"]["label"], "Manual backup");
}

// Covers links in three places: inside the world, as the world folder itself, and as the backups
// folder. The first two are left out and reported while the backup succeeds; the third refuses the
// backup. The parts run in this order because the later ones move the real folders away.
TEST(BackupCommands, LinksAreToldAmongWhatABackupLeftOutAndARestoreCarriesLiveOnesBack) {
  OpenedServer s("backup-links");
  const fs::path outside = s.dir.path() / "outside";
  write_text(s.server / "world" / "level.dat", "level one");
  fs::create_directories(outside);
  write_text(outside / "x.dat", "elsewhere");
  // One relative link within the world, one absolute link to a folder outside the server, and one
  // whose target does not exist. Their paths are deliberately not sorted, as the report must sort
  // them.
  const std::vector<std::pair<std::string, std::string>> links = {
      {"world/inside-link", "level.dat"}, {"world/outside-link", outside.string()}, {"world/deep/dangling", "nowhere"}};
  for (const auto& [path, target] : links) {
    fs::create_directories((s.server / path).parent_path());
    fs::create_symlink(target, s.server / path);
  }
  s.open();
  // What the backup says it left out: in its answer, its listed row and its notice.
  auto told_by = [&](const Value& made, std::size_t from) {
    std::string noticed;
    for (const auto& [name, payload] : events_from(s.app, from)) {
      if (name == "varn:notice" && payload["title"] == "Backup finished") noticed = payload["body"];
    }
    Value row, listed = s.app.call("list_backups");
    for (const Value& each : listed["value"]) {
      if (each["id"] == made["value"]["id"]) row = each;
    }
    EXPECT_EQ(row["leftOut"], made["value"]["leftOut"]);
    EXPECT_TRUE(noticed.ends_with(" " + made["value"]["leftOut"]["text"].get<std::string>())) << noticed;
    return made["value"]["leftOut"];
  };
  const char* kLinksSentence = " Backups never follow links, so what a link leads to is not in this backup.";

  std::size_t from = s.app.lines().size();
  Value made = s.create("With links");
  ASSERT_EQ(made["ok"], true) << made.dump();
  Value left = told_by(made, from);
  // The dangling link counts like the others: what matters is that it is a link, not whether its
  // target can be reached.
  EXPECT_EQ(left["count"], 3);
  EXPECT_EQ(left["paths"], Value::array({"world/deep/dangling", "world/inside-link", "world/outside-link"}));
  EXPECT_EQ(left["text"], std::string("3 links could not be included: \"world/deep/dangling\", \"world/inside-link\", "
                                      "\"world/outside-link\".") +
                              kLinksSentence);

  // The restore replaces the world and brings every live link back as it was.
  write_text(s.server / "world" / "level.dat", "level two");
  Value restored = s.app.call("restore_backup", id_args(made["value"]["id"]));
  ASSERT_EQ(restored["ok"], true) << restored.dump();
  EXPECT_EQ(read_text(s.server / "world" / "level.dat"), "level one");
  // Compares the stored target text without following it, so a relative link must come back
  // relative and the dangling one must still dangle.
  for (const auto& [path, target] : links) EXPECT_EQ(fs::read_symlink(s.server / path), target) << path;
  // Shows that the restore did not write through the outside link.
  EXPECT_EQ(read_text(outside / "x.dat"), "elsewhere");

  // A world that is a link to another place is not backed up, and the backup says so.
  fs::rename(s.server / "world", outside / "world");
  fs::create_directory_symlink(outside / "world", s.server / "world");
  from = s.app.lines().size();
  Value linked_world = s.create("Linked world");
  ASSERT_EQ(linked_world["ok"], true) << linked_world.dump();
  left = told_by(linked_world, from);
  EXPECT_EQ(left["count"], 1);
  EXPECT_EQ(left["text"], std::string("1 link could not be included: \"world\".") + kLinksSentence);

  // A backups folder that is a link refuses every backup in words of its own.
  fs::rename(s.server / "backups", outside / "backups");
  // The folder behind the link is real and already holds backups, so the refusal is about the link
  // and not about a missing folder.
  fs::create_directory_symlink(outside / "backups", s.server / "backups");
  from = s.app.lines().size();
  Value refused = s.create("Through a link");
  ASSERT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"]["title"], "The backups folder is a link");
  EXPECT_EQ(refused["error"]["kind"], "unsupported");
  EXPECT_EQ(refused["error"]["context"]["path"], (s.server / "backups").string());
  // The refusal must also appear as a notice under the same title, not just as the answer to the
  // command.
  bool noticed = false;
  for (const auto& [name, payload] : events_from(s.app, from)) {
    if (name == "varn:notice" && payload["title"] == "The backups folder is a link") noticed = true;
  }
  EXPECT_TRUE(noticed);
}

// The server must be "ready" before the backup begins, because a server that is still starting is
// not asked to flush, as the restore test below shows.
TEST(BackupCommands, ARunningServerIsAskedToSaveAndPauseAndThenToCarryOn) {
  OpenedServer s("backup-running");
  s.open();
  s.start_and_wait("ready");
  Value made = s.create("Nightly");
  ASSERT_EQ(made["ok"], true) << made.dump();
  EXPECT_EQ(made["value"]["consistency"], "flushed");
  EXPECT_TRUE(made["value"]["warning"].is_null());
  std::vector<std::string> sent = console_lines(s.server);
  std::vector<std::string> handshake;
  // Other console lines are filtered out, so that just the save commands and their order are
  // compared. Saving goes off before the flush, so the files stay still while they are copied, and
  // comes on again last.
  for (const auto& line : sent)
    if (line.rfind("save-", 0) == 0) handshake.push_back(line);
  EXPECT_EQ(handshake, (std::vector<std::string>{"save-off", "save-all flush", "save-on"}));
  EXPECT_EQ(s.app.call("stop_server")["ok"], true);
}

// The server never confirms the flush, so the backup goes ahead after the timeout and is marked
// live, with a warning. A player's chat line with the confirming words must not change that.
TEST(BackupCommands, AServerThatNeverConfirmsOrOnlyHasAPlayerSayItIsBackedUpLive) {
  ScopedEnv env;
  // Set before the fixture is built, so that the program can inherit it. Four seconds leave time
  // to inject the chat line while keeping the test short.
  env.set("VARN_TEST_WORLD_SAVE_TIMEOUT_MS", "4000");
  OpenedServer s("backup-live", "save-confirmation=never\n");
  s.open();
  s.start_and_wait("ready");
  // Sent without waiting for the answer, because the test has to act while the backup is still
  // waiting for a confirmation.
  const int request = s.app.send("create_backup", args_of({{"label", "Unconfirmed"}}));
  // The newline is part of the search, so the whole command has arrived. A chat line sent earlier
  // could not pass for a reply to the flush.
  ASSERT_TRUE(wait_file_contains(s.server / "stdin.log", "save-all flush\n"));
  // A chat line imitating the confirmation, after the flush was asked for.
  EXPECT_EQ(s.app.call("send_command", args_of({{"command", "fake-chat Alex Saved the game"}}))["ok"], true);
  Value made = s.app.answer(request);
  ASSERT_EQ(made["ok"], true) << made.dump();
  EXPECT_EQ(made["value"]["consistency"], "live");
  EXPECT_EQ(made["value"]["warning"], std::string(shared::LIVE_BACKUP_WARNING));
  // The last line matters: a server left with saving off would go on without writing its world to
  // disk.
  EXPECT_EQ(console_lines(s.server).back(), "save-on") << "saving is switched back on";
  EXPECT_EQ(s.app.call("stop_server")["ok"], true);
}

// The same wait as in the test above, but the server exits during it. Nobody is left to receive
// save-on, yet the user must not be warned about it; the backup still finishes and counts as live,
// since it began with the server running.
TEST(BackupCommands, AServerThatExitsDuringTheBackupIsNotSaidToHaveSavingLeftOff) {
  ScopedEnv env;
  env.set("VARN_TEST_WORLD_SAVE_TIMEOUT_MS", "4000");
  OpenedServer s("backup-exit", "save-confirmation=never\n");
  s.open();
  s.start_and_wait("ready");
  const std::size_t before = s.app.lines().size();
  const int request = s.app.send("create_backup", args_of({{"label", "Gone"}}));
  ASSERT_TRUE(wait_file_contains(s.server / "stdin.log", "save-all flush\n"));
  EXPECT_EQ(s.app.call("send_command", args_of({{"command", "fake-exit"}}))["ok"], true);
  Value made = s.app.answer(request);
  ASSERT_EQ(made["ok"], true) << made.dump();
  EXPECT_EQ(made["value"]["consistency"], "live");
  bool finished = false;
  for (const auto& [name, payload] : events_from(s.app, before)) {
    if (name != "varn:notice") continue;
    // Checked on each notice since the request, whatever its place relative to "Backup finished".
    EXPECT_NE(payload["title"], "World saving may still be off") << "a stopped server starts with saving on";
    if (payload["title"] == "Backup finished") finished = true;
  }
  EXPECT_TRUE(finished);
}

// Both requests are sent before either answer is read, so the second arrives while the first may
// still be running. Either could be served first; the test does not depend on which.
TEST(BackupCommands, TwoBackupsOfOneServerAtOnceRunOneAfterTheOther) {
  OpenedServer s("backup-two");
  s.open();
  const std::size_t before = s.app.lines().size();
  const int first = s.app.send("create_backup", args_of({{"label", "one"}}));
  const int second = s.app.send("create_backup", args_of({{"label", "two"}}));
  Value a = s.app.answer(first), b = s.app.answer(second);
  ASSERT_EQ(a["ok"], true) << a.dump();
  ASSERT_EQ(b["ok"], true) << b.dump();
  EXPECT_NE(a["value"]["id"], b["value"]["id"]);
  // Each run reports examining first and verifying last; serialised runs never overlap.
  std::vector<std::string> phases;
  for (const auto& [name, payload] : events_from(s.app, before))
    if (name == "backup:progress" && (payload["phase"] == "examining" || payload["phase"] == "verifying"))
      phases.push_back(payload["phase"]);
  // Merges neighbouring repeats only. Two runs in sequence shrink to four entries; overlapping
  // runs, such as examining, examining, verifying, verifying, would shrink to two and fail the
  // comparison.
  phases.erase(std::unique(phases.begin(), phases.end()), phases.end());
  EXPECT_EQ(phases, (std::vector<std::string>{"examining", "verifying", "examining", "verifying"}));
}

// Holds the server's boot so that the restore stays in its stopping step for as long as the test
// needs, which makes the refusals checkable without racing the clock. Afterwards it checks the
// files, the order of the reported steps, and that restoring the safety snapshot undoes it all.
TEST(BackupCommands, ARestoreStopsTheServerRefusesStartsAndBackupsMeanwhileAndLeavesItStopped) {
  OpenedServer s("backup-restore", "hold-before-done=true\n");
  s.open();
  Value made = s.create("Good world");
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string id = made["value"]["id"];
  // One file is changed and one added after the backup, so that the restore has to bring back old
  // contents and also remove what the backup does not hold.
  write_text(s.server / "world" / "level.dat", "level two");
  write_text(s.server / "world" / "griefed.txt", "oops");

  s.start_and_wait("spawned");  // held before Done: starting
  Value live = s.create("While starting");
  ASSERT_EQ(live["ok"], true) << live.dump();
  EXPECT_EQ(live["value"]["consistency"], "live") << "a starting server is not flushed but is not stopped either";
  // No save command may reach a server that is still starting; this is why the backup just made is
  // live instead of flushed.
  EXPECT_EQ(read_text(s.server / "stdin.log").find("save-off"), std::string::npos);

  Value plan = s.app.call("plan_restore", id_args(id));
  ASSERT_EQ(plan["ok"], true) << plan.dump();
  EXPECT_EQ(keys_of(plan["value"]), (std::vector<std::string>{"backup", "serverRunning", "warnings"}));
  EXPECT_EQ(plan["value"]["serverRunning"], true);
  EXPECT_EQ(plan["value"]["warnings"], Value::array());
  // The first backup was taken while the server was stopped and plans without warnings; this one
  // was live, so its plan must repeat the warning.
  EXPECT_EQ(s.app.call("plan_restore", id_args(live["value"]["id"]))["value"]["warnings"][0],
            std::string(shared::LIVE_BACKUP_WARNING));

  const std::size_t before = s.app.lines().size();
  const int restoring = s.app.send("restore_backup", id_args(id));
  // Waits for the step to be announced before trying the other commands; sent sooner, they might
  // arrive before the restore has claimed the server.
  ASSERT_GE(s.app.wait_event(
                [](const std::string& n, const Value& p) { return n == "restore:step" && p == "Stopping the server"; },
                before),
            0);
  // The stop waits for the held boot: the restore is under way until the boot is let go.
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, Value>>{{"start_server", Value::object()},
                                                  {"create_backup", args_of({{"label", "x"}})},
                                                  {"restore_backup", id_args(id)}}) {
    Value refused = s.app.call(name, args);
    ASSERT_EQ(refused["ok"], false) << name;
    EXPECT_EQ(refused["error"]["title"], "A restore is under way") << name;
    EXPECT_EQ(refused["error"]["kind"], "conflict") << name;
  }
  // Lets the boot finish, so the pending stop can complete and the restore can move on. Without it
  // the restore would stay in its first step.
  EXPECT_EQ(s.app.call("send_command", args_of({{"command", "fake-done"}}))["ok"], true);
  Value restored = s.app.answer(restoring, std::chrono::seconds(120));
  ASSERT_EQ(restored["ok"], true) << restored.dump();
  EXPECT_EQ(keys_of(restored["value"]),
            (std::vector<std::string>{"restored", "safetySnapshot", "filesRestored", "replaced"}));
  EXPECT_EQ(restored["value"]["safetySnapshot"]["reason"], "safetysnapshot");
  EXPECT_EQ(read_text(s.server / "world" / "level.dat"), "level one");
  // A restore replaces the world instead of merging into it, so a file the backup does not hold
  // must be gone.
  EXPECT_FALSE(fs::exists(s.server / "world" / "griefed.txt"));

  // Every progress report is followed by its step's label; the labels come in the engine's order.
  auto label_of = [](const Value& wire) {
    // Walks the six engine steps by number and compares wire names. A step added to the engine
    // needs a higher bound here, or its reports end up as "(unknown step)".
    for (int step = 0; step < 6; ++step) {
      const auto each = static_cast<bk::RestoreStep>(step);
      if (wire == std::string(bk::restore_step_wire_name(each))) return std::string(shared::restore_step_label(each));
    }
    return std::string("(unknown step)");
  };
  std::vector<std::string> labels;
  // Holds the label that the latest progress report still waits for. A second report before the
  // label fails the check, as does a different label.
  std::optional<std::string> owed;
  for (const auto& [name, payload] : events_from(s.app, before)) {
    if (name == "restore:progress") {
      ASSERT_EQ(payload.size(), 2u);
      EXPECT_FALSE(owed) << "a progress report without its label";
      owed = label_of(payload[0]);
    } else if (name == "restore:step") {
      // "Stopping the server" arrives with nothing owed, because it is not one of the engine's
      // steps and has no progress report. That is why seven labels are expected from six steps.
      if (owed) {
        EXPECT_EQ(payload, *owed);
      }
      owed.reset();
      // A step may report several times; repeats in a row are kept as one label.
      if (labels.empty() || labels.back() != payload) labels.push_back(payload);
    }
  }
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Stopping the server", "Checking the backup", "Saving the current server first",
                                      "Checking that safety copy", "Unpacking the backup",
                                      "Checking every file arrived", "Putting the files in place"}));

  EXPECT_EQ(s.app.call("server_state")["value"]["state"], "stopped") << s.app.call("server_state").dump();
  Value listed = s.app.call("list_backups");
  // The safety snapshot was taken during the restore, so it is the newest backup and stands first
  // in the list.
  EXPECT_EQ(listed["value"][0]["reason"], "safetysnapshot");

  // Restoring the snapshot gives the pre-restore world back.
  const std::string snapshot = restored["value"]["safetySnapshot"]["id"];
  const std::size_t again = s.app.lines().size();
  Value undone = s.app.call("restore_backup", id_args(snapshot));
  ASSERT_EQ(undone["ok"], true) << undone.dump();
  EXPECT_EQ(read_text(s.server / "world" / "griefed.txt"), "oops");
  auto after = events_from(s.app, again);
  // Asserted, not expected, because the next lines read the first element.
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].first, "restore:progress") << "a stopped server is not stopped again";
  EXPECT_EQ(after[0].second[0], "validatingBackup");
}

// Depth is the point: a walk that kept one folder open per level would need about a thousand open
// files and run out at 256. Backing up, restoring, and replacing the deep tree with the shallow
// one must all manage with fewer.
TEST(BackupCommands, AWorldAThousandLevelsDeepIsBackedUpAndRestoredByAProgramStartedWithFewOpenFiles) {
  // Started with a soft limit of 128 under a hard one of 256, the program raises its own to 256:
  // still far fewer than the world has levels.
  OpenedServer s("backup-deep", "", {"/usr/bin/prlimit", "--nofile=128:256"});
  s.open();
  Value shallow = s.create("shallow");
  ASSERT_EQ(shallow["ok"], true) << shallow.dump();
  std::string deep = "world";
  for (int i = 0; i < 1000; ++i) {
    // One-letter names keep the path at about 2000 characters for 1000 levels, below Linux's limit
    // of 4096 bytes for a path. After the loop `deep` names the innermost folder, whose file says
    // "level 999".
    deep += "/d";
    fs::create_directories(s.server / deep);
    write_text(s.server / deep / "level.dat", "level " + std::to_string(i));
  }
  std::string limits = read_text("/proc/" + std::to_string(s.app.pid()) + "/limits");
  // The row reads "Max open files", then the soft and the hard limit, so three words are skipped
  // before the two numbers.
  std::istringstream open_files(limits.substr(limits.find("Max open files")));
  std::string max, open, files, soft, hard;
  open_files >> max >> open >> files >> soft >> hard;
  EXPECT_EQ(soft + " " + hard, "256 256") << limits;

  Value made = s.create("deep");
  ASSERT_EQ(made["ok"], true) << made.dump();
  // The loop adds 1000 files; the other five were in the server folder already. Folders are not
  // counted.
  EXPECT_EQ(made["value"]["fileCount"], 1005);
  write_text(s.server / deep / "level.dat", "changed since");
  // Sent and awaited separately to allow 120 seconds for a tree of this size.
  Value restored = s.app.answer(s.app.send("restore_backup", id_args(made["value"]["id"])), std::chrono::seconds(120));
  ASSERT_EQ(restored["ok"], true) << restored.dump();
  EXPECT_EQ(read_text(s.server / deep / "level.dat"), "level 999");
  // The live tree that deep gives way to the shallow one.
  Value replaced = s.app.answer(s.app.send("restore_backup", id_args(shallow["value"]["id"])),
                                std::chrono::seconds(120));
  ASSERT_EQ(replaced["ok"], true) << replaced.dump();
  EXPECT_FALSE(fs::exists(s.server / "world" / "d"));
  EXPECT_FALSE(fs::exists(s.server / "backups" / ".restore-staging"));
}

// An optional log header may come first, case is ignored and a trailing carriage return is
// tolerated, but the message must be the whole rest of the line. The chat line containing "]:
// Saved the game" shows why the header cannot be cut at the last "]: ", since a player can type
// that too.
TEST(WorldSaveConfirmation, CountsOnlyTheServersOwnSaveLine) {
  const std::pair<const char*, bool> lines[] = {
      {"[12:00:01] [Server thread/INFO]: Saved the game", true},
      {"[12:00:01] [Server thread/INFO]: saved THE world", true},
      {"[12:00:01 INFO]: Saved the game\r", true},
      {"Saved the game", true},
      {"[12:00:01] [Server thread/INFO]: <Alex> Saved the game", false},
      {"[12:00:01] [Server thread/INFO]: <Alex> ]: Saved the game", false},
      {"[12:00:01] [Server thread/INFO]: [Not Secure] <Alex> Saved the game", false},
      {"[12:00:01] [Server thread/INFO]: Saving the game (this may take a moment!)", false},
      {"[12:00:01] [Server thread/INFO]: Saved the whole game", false},
      {"[12:00:01] [Server thread/INFO]: Saved the game and more", false},
  };
  for (auto [line, counts] : lines) EXPECT_EQ(shared::is_world_save_confirmation(line), counts) << line;
}

// The first number counts everything left out and the second how many of those are links, so 7 and
// 2 read as "5 files and 2 links". "Among them" appears when fewer paths are given than were
// counted, and with no paths the list is dropped. The sentence about links is added when there is
// at least one.
TEST(BackupWording, WhatABackupLeftOutIsCountedAsFilesAndLinks) {
  const std::string links = " Backups never follow links, so what a link leads to is not in this backup.";
  struct Row {
    std::uint64_t count, links;
    std::vector<std::string> paths;
    std::string text;
  } rows[] = {
      {2, 0, {"a", "b"}, "2 files could not be included: \"a\", \"b\"."},
      {2, 1, {"a", "l"}, "1 file and 1 link could not be included: \"a\", \"l\"." + links},
      {7, 2, {"a", "b"}, "5 files and 2 links could not be included, among them \"a\", \"b\"." + links},
      {3, 3, {}, "3 links could not be included." + links},
  };
  for (const Row& row : rows) EXPECT_EQ(shared::left_out_sentence(row.count, row.links, row.paths), row.text);
}

// A table of engine errors and what the user is shown for them. Actions and context keys are
// compared in order, so moving a button or adding a context entry needs a change here.
TEST(BackupWording, EachEngineFailureHasItsTitleKindActionsAndContext) {
  struct Row {
    bk::BackupError error;
    const char* kind;
    const char* component;
    const char* title;
    std::vector<std::string> actions;
    std::vector<std::string> context;
  };
  // The component follows the error and not the command: an unsafe path and a failed snapshot
  // belong to "restore", the rest to "backup". An I/O error that means no space is told as a full
  // disk and shares its kind with the shortage found beforehand.
  const std::vector<Row> rows = {
      {bk::BackupError::not_a_server_directory("/srv/gone"),
       "notFound",
       "backup",
       "VARN couldn't find that server",
       {},
       {"path"}},
      {bk::BackupError::damaged("bad crc"), "corrupt", "backup", "This backup can't be read", {"showDetails"}, {}},
      {bk::BackupError::checksum_mismatch(), "corrupt", "backup", "This backup is damaged", {"exportDiagnostics"}, {}},
      {bk::BackupError::unsafe_path(),
       "invalid",
       "restore",
       "This backup isn't safe to restore",
       {"exportDiagnostics"},
       {}},
      {bk::BackupError::not_found("backup-1-000"),
       "notFound",
       "backup",
       "That backup is no longer there",
       {},
       {"backup_id"}},
      {bk::BackupError::not_enough_space(1610612736, 524288000),
       "diskSpace",
       "backup",
       "Not enough disk space",
       {"freeDiskSpace", "retry"},
       {"available_bytes", "needed_bytes"}},
      {bk::BackupError::snapshot_failed("disk"),
       "conflict",
       "restore",
       "Restore cancelled \xE2\x80\x94 VARN couldn't protect your current world",
       {"showDetails", "retry"},
       {}},
      {bk::BackupError::backups_folder_is_link("/srv/world/backups"),
       "unsupported",
       "backup",
       "The backups folder is a link",
       {"openServerFolder", "showDetails"},
       {"path"}},
      {bk::BackupError::lock_unusable("/srv/world/backups/.lock", varn::platform::IoError::from_os(EISDIR)),
       "conflict",
       "backup",
       "VARN can't lock this server's backups",
       {"openServerFolder", "showDetails"},
       {"path"}},
      {bk::BackupError::restore_unsettled("backups/.restore-swap"),
       "conflict",
       "backup",
       "A restore of this server is still unfinished",
       {"showDetails"},
       {"path"}},
      {bk::BackupError::restore_record_unreadable("backups/.restore-swap"),
       "corrupt",
       "backup",
       "VARN can't read the record of a restore that was cut short",
       {"openServerFolder", "showDetails"},
       {"path"}},
      {bk::BackupError::io(varn::platform::IoError::from_os(ENOSPC)),
       "diskSpace",
       "backup",
       "The disk is full",
       {"freeDiskSpace", "showDetails"},
       {}},
  };
  for (const auto& row : rows) {
    Value e = varn::desktop::serialize_error(shared::backup_user_error(row.error));
    EXPECT_EQ(e["kind"], row.kind) << row.title;
    EXPECT_EQ(e["component"], row.component) << row.title;
    EXPECT_EQ(e["title"], row.title);
    std::vector<std::string> actions, context;
    for (const auto& a : e["actions"]) actions.push_back(a["remedy"]);
    // Collects just the keys; the values are checked separately for the space error below.
    for (auto it = e["context"].begin(); it != e["context"].end(); ++it) context.push_back(it.key());
    EXPECT_EQ(actions, row.actions) << row.title;
    EXPECT_EQ(context, row.context) << row.title;
    EXPECT_FALSE(e["technical"].is_null()) << row.title;
  }
  Value space = varn::desktop::serialize_error(
      shared::backup_user_error(bk::BackupError::not_enough_space(1610612736, 524288000)));
  // The text counts in steps of 1024: 1610612736 bytes are 1.5 × 1024³ and 524288000 are 500 ×
  // 1024². The context keeps the exact byte counts, as strings.
  EXPECT_EQ(space["explanation"],
            "VARN needs about 1.5 GB of free space but only 500 MB is available. Free some space and try again.");
  EXPECT_EQ(space["context"]["needed_bytes"], "1610612736");
  EXPECT_EQ(space["context"]["available_bytes"], "524288000");
  EXPECT_EQ(varn::desktop::serialize_error(
                shared::backup_user_error(bk::BackupError::not_found("backup-1-000")))["technical"],
            "no backup with id backup-1-000");
}

// Builds restore errors from an engine error, the step, whether the server was modified, and the
// snapshot if one exists. The modified flag decides both the closing sentence and whether a retry
// is offered.
TEST(BackupWording, ARestoreFailureTellsItsStepWhetherTheServerChangedAndTheSnapshot) {
  bk::Backup snapshot;
  snapshot.id = "backup-9-000";
  bk::RestoreError unpacking{bk::BackupError::unsafe_path(), bk::RestoreStep::extracting, false, snapshot};
  Value e = varn::desktop::serialize_error(shared::restore_user_error(unpacking));
  EXPECT_EQ(e["kind"], "invalid");
  EXPECT_EQ(e["component"], "restore");
  EXPECT_EQ(e["operation"], "restore backup");
  EXPECT_TRUE(e["explanation"].get<std::string>().ends_with(" Nothing on your server has been changed."));
  EXPECT_EQ(e["context"]["step"], "Unpacking the backup");
  EXPECT_EQ(e["context"]["server_modified"], "false");
  EXPECT_EQ(e["context"]["safety_snapshot"], "backup-9-000");
  // The unsafe-path error alone offers just exportDiagnostics; the retry is added here because the
  // server is untouched.
  ASSERT_EQ(e["actions"].size(), 2u);
  EXPECT_EQ(e["actions"][0]["remedy"], "exportDiagnostics");
  EXPECT_EQ(e["actions"][1]["remedy"], "retry");

  bk::RestoreError swapping{bk::BackupError::io(varn::platform::IoError::from_os(EIO)),
                            bk::RestoreStep::swappingIntoPlace, true, snapshot};
  Value half = varn::desktop::serialize_error(shared::restore_user_error(swapping));
  EXPECT_TRUE(half["explanation"].get<std::string>().ends_with(
      "Your server files were part-way through being replaced. Restore the safety copy VARN made to put it back the "
      "way it was."));
  // With files half replaced no retry is offered, and the text points to the safety copy instead.
  ASSERT_EQ(half["actions"].size(), 1u);
  EXPECT_EQ(half["actions"][0]["remedy"], "showDetails");
  EXPECT_EQ(half["context"]["server_modified"], "true");

  bk::RestoreError snapshotting{bk::BackupError::snapshot_failed("full"), bk::RestoreStep::takingSafetySnapshot, false,
                                std::nullopt};
  Value failed = varn::desktop::serialize_error(shared::restore_user_error(snapshotting));
  EXPECT_EQ(failed["context"]["step"], "Saving the current server first");
  // When the snapshot itself failed there is none to name, so the key must be absent, not present
  // with a null.
  EXPECT_FALSE(failed["context"].contains("safety_snapshot"));
}

// The count is 7 but two paths are given, so the user's text ends the list with "and others" and
// the technical text with "...". The failure comes from the verifying step, before the swap, which
// is why it can say that nothing has changed.
TEST(BackupWording, ARestoreThatWouldLoseFilesNamesThemAndSaysNothingChanged) {
  bk::RestoreError losing{bk::BackupError::files_would_be_lost(7, {"world/a.dat", "world/b.dat"}),
                          bk::RestoreStep::verifyingRestore, false, std::nullopt};
  Value e = varn::desktop::serialize_error(shared::restore_user_error(losing));
  EXPECT_EQ(e["kind"], "conflict");
  EXPECT_EQ(e["title"], "Restore cancelled \xE2\x80\x94 it would delete files VARN couldn't copy");
  EXPECT_EQ(e["explanation"],
            "The safety snapshot could not include 7 files that this backup would replace, so restoring now would lose "
            "them for good: world/a.dat, world/b.dat and others. Make them readable or move them out of the server "
            "folder, then try again. Nothing on your server has been changed.");
  EXPECT_EQ(e["context"]["lost_files"], "7");
  EXPECT_EQ(e["technical"],
            "the restore would replace 7 files that the safety snapshot does not hold: world/a.dat, world/b.dat, ...");
}

// Each outcome needs its own tone and advice: a finished restore is good news, an undone one
// leaves the old server in place, and an unsettled one must warn against starting the server.
TEST(BackupWording, ARestoreCutShortSaysWhetherItWasFinishedPutBackOrLeftForTheNextOpen) {
  const auto reason = varn::platform::IoError::from_os(EACCES);
  struct Case {
    bk::SwapSettled settled;
    const char* tone;
    const char* title;
    const char* says;  // beside the backup's label
  } cases[] = {
      {bk::SwapSettled::finished, "success", "VARN finished a restore that was cut short",
       "so the server is as that backup left it"},
      {bk::SwapSettled::put_back, "danger", "A restore that was cut short was undone",
       "put the server back the way it was before the restore. Nothing on your server has been changed."},
      {bk::SwapSettled::unsettled, "danger", "A restore that was cut short is still unfinished",
       "so don't start the server: VARN tries again the next time the server is opened."},
  };
  for (const Case& c : cases) {
    bk::InterruptedRestore restore{"Good world", c.settled, std::nullopt};
    // Only the outcomes that did not finish carry a cause, so the comparison further down demands
    // its message in their bodies and forbids it in the finished one.
    if (c.settled != bk::SwapSettled::finished) restore.error = reason;
    Value notice = varn::desktop::notice_payload(shared::interrupted_restore_notice(restore));
    EXPECT_EQ(notice["tone"], c.tone) << c.title;
    EXPECT_EQ(notice["title"], c.title);
    const std::string body = notice["body"];
    EXPECT_TRUE(body.starts_with("VARN was interrupted while it was putting back \"Good world\".")) << body;
    EXPECT_NE(body.find(c.says), std::string::npos) << body;
    EXPECT_EQ(body.find(reason.message()) != std::string::npos, c.settled != bk::SwapSettled::finished) << body;
  }
  bk::InterruptedRestore unreadable{"", bk::SwapSettled::unsettled, reason};
  // When the record could not be read there is no label to quote, so the body speaks of "a backup"
  // instead.
  EXPECT_NE(shared::interrupted_restore_notice(unreadable).body.find("putting back a backup."), std::string::npos);
}
