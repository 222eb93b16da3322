// A restore or a backup cut short by the end of varn-headless at each rename it makes (strace
// ends the process at the Nth call of a system call), and two programs on one server folder: the
// next open finds the folder exactly as it was or exactly as the backup has it, and says which.
// Whatever stands at the backups folder's lock file, a second program never runs beside a first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/headless_process.hpp"

using namespace varn::desktop::testing_support;
using varn::json::Value;

namespace {

constexpr const char* kStrace = "/usr/bin/strace";

Value args_of(std::initializer_list<std::pair<const char*, Value>> pairs) {
  Value a = Value::object();
  for (const auto& [k, v] : pairs) a[k] = v;
  return a;
}

// The server folder outside its backups folder: every path with its kind, and each file's bytes.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = fs::relative(it->path(), folder).string();
    if (path == "backups") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[path] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[path] = "folder";
    } else {
      out[path] = "file " + read_text(it->path());
    }
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The calls of `syscall` the trace shows, each as its line.
std::vector<std::string> calls_in(const fs::path& trace, const std::string& syscall) {
  std::vector<std::string> out;
  std::istringstream lines(read_text(trace));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" " + syscall + "(") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::vector<Value> notices_in(Headless& app) {
  std::vector<Value> out;
  for (const Value& line : app.lines())
    if (line.contains("event") && line["event"] == "varn:notice") out.push_back(line["payload"]);
  return out;
}

// varn-headless under strace: `inject` (say "signal=KILL:when=3") acts on `syscall`, and every
// call of it is written to `trace`.
std::vector<std::string> under_strace(const fs::path& trace, const std::string& syscall, const std::string& inject) {
  std::vector<std::string> run = {kStrace, "-f", "-qq", "-o", trace.string(), "-e", "trace=" + syscall};
  if (!inject.empty()) {
    run.push_back("-e");
    run.push_back("inject=" + syscall + ":" + inject);
  }
  return run;
}

// A server with a world, backed up, then changed: a file changed and one added in the world, a
// top-level file gone and another added, and a file no backup can hold (its name is not text),
// which the restore carries into the restored world.
struct Scene {
  ScratchDir dir;
  fs::path data = dir.path() / "data";
  fs::path server;
  std::string backup_id;
  std::map<std::string, std::string> before;

  explicit Scene(const std::string& tag) : dir(tag), server(make_fake_server(dir.path(), "Restored", "eula=true")) {
    fs::create_directories(server / "world" / "region");
    write_text(server / "world" / "level.dat", "level one");
    write_text(server / "world" / "region" / "r.0.0.mca", std::string(50000, 'r'));
    write_text(server / "ops.json", "[]");
    {
      Headless app(data);
      EXPECT_EQ(open(app)["ok"], true);
      Value made = app.call("create_backup", args_of({{"label", "Good world"}}));
      EXPECT_EQ(made["ok"], true) << made.dump();
      backup_id = made["value"]["id"];
    }
    write_text(server / "world" / "level.dat", "level two");
    write_text(server / "world" / "added.dat", "added since");
    fs::remove(server / "ops.json");
    write_text(server / "notes.txt", "not in the backup");
    write_text(server / "world" / "kept-\xff.dat", "only here");
    before = tree_of(server);
  }

  Value open(Headless& app) { return app.call("open_server", path_args(server)); }

  // Opens the server and restores the backup, the answer of the restore given when it comes.
  std::optional<Value> restore(Headless& app) {
    EXPECT_EQ(open(app)["ok"], true);
    const int restoring = app.send("restore_backup", args_of({{"id", backup_id}}));
    app.wait_exit();
    Value answer = app.answer(restoring, std::chrono::seconds(0));  // every line is read by now
    if (answer.is_null()) return std::nullopt;
    return answer;
  }
};

// The server folder as an uninterrupted restore leaves it, and the renames it makes on the way.
struct Reference {
  std::map<std::string, std::string> restored;
  std::vector<std::string> renames;
};

Reference restore_uninterrupted() {
  Scene s("interrupted-reference");
  const fs::path trace = s.dir.path() / "trace";
  Headless app(s.data, under_strace(trace, "renameat2", ""));
  EXPECT_EQ(s.open(app)["ok"], true);
  Value restored = app.call("restore_backup", args_of({{"id", s.backup_id}}));
  EXPECT_EQ(restored["ok"], true) << restored.dump();
  app.finish();
  return {tree_of(s.server), calls_in(trace, "renameat2")};
}

}  // namespace

TEST(InterruptedRestore, AKillAtEachRenameOfTheSwapIsFinishedByTheNextOpenWhichSaysSo) {
  const Reference reference = restore_uninterrupted();
  // Each item of the backup moved aside and in (ops.json only in), the file carried back, and
  // the old items set aside as garbage.
  ASSERT_EQ(reference.renames.size(), 2 * 5 - 1 + 1 + 1u) << ::testing::PrintToString(reference.renames);
  for (std::size_t n = 1; n <= reference.renames.size(); ++n) {
    SCOPED_TRACE("killed at rename " + std::to_string(n) + ": " + reference.renames[n - 1]);
    Scene s("interrupted-kill-" + std::to_string(n));
    ASSERT_NE(s.before, reference.restored);
    {
      Headless app(s.data, under_strace(s.dir.path() / "trace", "renameat2", "signal=KILL:when=" + std::to_string(n)));
      ASSERT_EQ(s.restore(app), std::nullopt) << "the restore ran to its end";
    }
    Headless app(s.data);
    Value opened = s.open(app);
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    EXPECT_EQ(opened["value"]["hasWorld"], true);
    EXPECT_EQ(tree_of(s.server), reference.restored);
    std::vector<Value> notices = notices_in(app);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["tone"], "success");
    EXPECT_EQ(notices[0]["title"], "VARN finished a restore that was cut short");
    EXPECT_NE(notices[0]["body"].get<std::string>().find("\"Good world\""), std::string::npos);
    // Nothing of the swap is left to settle, and the snapshot of the old state is listed.
    EXPECT_FALSE(fs::exists(s.server / "backups" / ".restore-swap"));
    Value listed = app.call("list_backups");
    ASSERT_EQ(listed["value"].size(), 2u) << listed.dump();
    EXPECT_EQ(listed["value"][0]["reason"], "safetysnapshot");
  }
}

TEST(InterruptedRestore, ASignalToEndDuringTheSwapLetsTheRestoreFinishAndThenEndsTheProgram) {
  const Reference reference = restore_uninterrupted();
  const std::string middle = std::to_string(reference.renames.size() / 2);
  for (const char* signal : {"TERM", "INT", "HUP"}) {
    SCOPED_TRACE(std::string("SIG") + signal);
    Scene s(std::string("interrupted-signal-") + signal);
    Headless app(
        s.data, under_strace(s.dir.path() / "trace", "renameat2", "signal=" + std::string(signal) + ":when=" + middle));
    std::optional<Value> restored = s.restore(app);
    ASSERT_TRUE(restored) << "the signal ended the restore";
    EXPECT_EQ((*restored)["ok"], true) << restored->dump();
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_EQ(tree_of(s.server), reference.restored);
    EXPECT_FALSE(fs::exists(s.server / "backups" / ".restore-swap"));
  }
}

TEST(InterruptedRestore, AnEndOfInputDuringARestoreLetsItFinishAndThenEndsTheProgram) {
  const Reference reference = restore_uninterrupted();
  Scene s("interrupted-end-of-input");
  // The swap's first rename is held past the grace the calls in flight get at the end.
  Headless app(s.data, under_strace(s.dir.path() / "trace", "renameat2", "delay_enter=3000000:when=1"));
  ASSERT_EQ(s.open(app)["ok"], true);
  const int restoring = app.send("restore_backup", args_of({{"id", s.backup_id}}));
  ASSERT_GE(app.wait_event([](const std::string& name, const Value&) { return name == "restore:step"; }), 0);
  app.finish();
  const Value restored = app.answer(restoring, std::chrono::seconds(0));  // every line is read by now
  ASSERT_FALSE(restored.is_null()) << "the end of input cut the restore short";
  EXPECT_EQ(restored["ok"], true) << restored.dump();
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(tree_of(s.server), reference.restored);
  EXPECT_FALSE(fs::exists(s.server / "backups" / ".restore-swap"));
}

TEST(InterruptedBackup, AKillBetweenTheArchivesRenameAndTheManifestsIsCompletedByTheNextOpen) {
  // The backup renames its archive into place, then its manifest; the kill comes between.
  ScratchDir dir("interrupted-backup");
  const fs::path server = make_fake_server(dir.path(), "Backed Up", "eula=true");
  write_text(server / "level.dat", "level one");
  const fs::path trace = dir.path() / "trace";
  {
    Headless app(dir.path() / "data", under_strace(trace, "renameat", "signal=KILL:when=2"));
    ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);
    const int backing_up = app.send("create_backup", args_of({{"label", "Cut short"}}));
    app.wait_exit();
    ASSERT_TRUE(app.answer(backing_up, std::chrono::seconds(0)).is_null()) << "the backup ran to its end";
  }
  std::vector<std::string> renames = calls_in(trace, "renameat");
  ASSERT_EQ(renames.size(), 2u) << ::testing::PrintToString(renames);
  EXPECT_NE(renames[0].find(".zip\""), std::string::npos) << renames[0];
  EXPECT_NE(renames[1].find(".json\""), std::string::npos) << renames[1];

  Headless app(dir.path() / "data");
  ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);
  Value listed = app.call("list_backups");
  ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["value"][0]["label"], "Cut short");
  const std::string id = listed["value"][0]["id"];
  EXPECT_EQ(app.call("verify_backup", args_of({{"id", id}}))["ok"], true);
  EXPECT_EQ(names_in(server / "backups"), (std::vector<std::string>{id + ".json", id + ".zip"}));
}

TEST(InterruptedBackup, AFileSystemWithoutLocksLetsABackupGoOnAndTheLogSaysSo) {
  ScratchDir dir("interrupted-no-locks");
  const fs::path server = make_fake_server(dir.path(), "Unlocked", "eula=true");
  Headless app(dir.path() / "data", under_strace(dir.path() / "trace", "flock", "error=ENOLCK"));
  ASSERT_EQ(app.call("open_server", path_args(server))["ok"], true);
  Value made = app.call("create_backup", args_of({{"label", "Unguarded"}}));
  EXPECT_EQ(made["ok"], true) << made.dump();
  app.finish();
  EXPECT_NE(app.log_text().find("the backups folder's file system has no locks; going on without one"),
            std::string::npos);
}

TEST(InterruptedRestore, ASecondProgramOnTheSameFolderNeitherDisturbsARestoreNorRunsBesideItWhateverIsAtTheLock) {
  const Reference reference = restore_uninterrupted();
  // What stands at the lock file's name before the first program's restore begins, and whether
  // that program may take it away (it leads nowhere and holds nothing) or must refuse.
  struct Case {
    const char* what;
    std::function<void(const fs::path& lock, const fs::path& outside)> plant;
    bool taken_away;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&, const fs::path&) {}, true},
      {"a lock file left behind", [](const fs::path& lock, const fs::path&) { write_text(lock, "12345"); }, true},
      {"a link to a file", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); },
       true},
      {"a dangling link",
       [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside.parent_path() / "gone", lock); },
       true},
      {"a named pipe", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }, true},
      {"a folder with a file in it",
       [](const fs::path& lock, const fs::path&) {
         fs::create_directory(lock);
         write_text(lock / "kept.txt", "kept");
       },
       false},
  };
  constexpr const char* kElsewhere = "VARN is working on this server's backups in another window";
  constexpr const char* kUnusable = "VARN can't lock this server's backups";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s(std::string("interrupted-two-programs-") + std::to_string(&c - cases.data()));
    const fs::path lock = s.server / "backups" / ".lock";
    const fs::path outside = s.dir.path() / "outside.txt";
    write_text(outside, "outside");
    // The first program is held still at the first rename of its swap.
    const fs::path trace = s.dir.path() / "trace";
    Headless first(s.data, under_strace(trace, "renameat2", "signal=STOP:when=1"));
    ASSERT_EQ(s.open(first)["ok"], true);
    // The open's sweep lets go of the folder, its lock file with it, once it is done.
    for (int i = 0; i < 1200 && fs::exists(fs::symlink_status(lock)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(fs::exists(fs::symlink_status(lock)));
    c.plant(lock, outside);
    const int restoring = first.send("restore_backup", args_of({{"id", s.backup_id}}));

    if (!c.taken_away) {
      // Refused, naming the lock file, with nothing changed; and so is the second program.
      Value refused = first.answer(restoring);
      ASSERT_EQ(refused["ok"], false) << refused.dump();
      EXPECT_EQ(refused["error"]["title"], kUnusable);
      EXPECT_NE(refused["error"]["explanation"].get<std::string>().find("\"backups/.lock\""), std::string::npos);
      EXPECT_EQ(tree_of(s.server), s.before);
      Headless second(s.data);
      ASSERT_EQ(s.open(second)["ok"], true);
      for (const auto& [name, args] :
           std::vector<std::pair<std::string, Value>>{{"create_backup", args_of({{"label", "Beside it"}})},
                                                      {"restore_backup", args_of({{"id", s.backup_id}})}}) {
        Value again = second.call(name, args);
        EXPECT_EQ(again["ok"], false) << name;
        EXPECT_EQ(again["error"]["title"], kUnusable) << name;
      }
      EXPECT_EQ(read_text(lock / "kept.txt"), "kept");
      EXPECT_EQ(first.call("list_backups")["value"].size(), 1u) << "no snapshot, no backup";
      continue;
    }

    std::optional<int> held;  // the stopped thread, as strace writes it at the start of the line
    for (int i = 0; i < 1200 && !held; ++i) {
      std::istringstream lines(read_text(trace));
      for (std::string line; std::getline(lines, line);)
        if (line.find("--- stopped by SIGSTOP ---") != std::string::npos) held = std::stoi(line);
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(held) << read_text(trace);
    // Let go of whatever happens below: a stopped program never ends.
    struct Resume {
      int thread;
      ~Resume() { ::kill(thread, SIGCONT); }
    } resume{*held};
    // The first program locked a fresh file of its own in the place of what was there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));

    {
      Headless second(s.data);
      ASSERT_EQ(s.open(second)["ok"], true);
      for (const auto& [name, args] :
           std::vector<std::pair<std::string, Value>>{{"create_backup", args_of({{"label", "Beside it"}})},
                                                      {"restore_backup", args_of({{"id", s.backup_id}})},
                                                      {"start_server", Value::object()}}) {
        Value refused = second.call(name, args);
        EXPECT_EQ(refused["ok"], false) << name;
        EXPECT_EQ(refused["error"]["title"], kElsewhere) << name;
        EXPECT_EQ(refused["error"]["kind"], "conflict") << name;
      }
      // Its open neither finished nor undid the restore under way.
      EXPECT_TRUE(notices_in(second).empty());
      second.finish();
    }

    ASSERT_EQ(::kill(resume.thread, SIGCONT), 0);
    Value restored = first.answer(restoring);
    ASSERT_EQ(restored["ok"], true) << restored.dump();
    EXPECT_EQ(tree_of(s.server), reference.restored);
    // The second program's backup was never made: the backup and the snapshot only.
    EXPECT_EQ(first.call("list_backups")["value"].size(), 2u);
    // Nothing was written through a link.
    EXPECT_EQ(read_text(outside), "outside");
    EXPECT_FALSE(fs::exists(s.dir.path() / "gone"));
  }
}

TEST(InterruptedRestore, AFolderARestoreLeftPartWayIsNeitherStartedNorBackedUpAndItsNoticeComesOnce) {
  // Each way a record of a swap stays standing through the open: cut short with every rename
  // failing since, so the open can neither finish nor undo it; or a record that cannot be read.
  struct Case {
    const char* what;
    bool cut_short;  // else the record is planted
    const char* start_title;
    const char* backup_title;
    const char* backup_kind;
  };
  const Case cases[] = {
      {"a swap cut short that can be neither finished nor put back", true,
       "The server's files are part-way through a restore", "A restore of this server is still unfinished", "conflict"},
      {"a record that cannot be read", false, "The server's files may be part-way through a restore",
       "VARN can't read the record of a restore that was cut short", "corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s(std::string("interrupted-part-way-") + (c.cut_short ? "cut" : "unreadable"));
    std::vector<std::string> run_as;
    if (c.cut_short) {
      {
        Headless app(s.data, under_strace(s.dir.path() / "trace", "renameat2", "signal=KILL:when=2"));
        ASSERT_EQ(s.restore(app), std::nullopt) << "the restore ran to its end";
      }
      run_as = under_strace(s.dir.path() / "trace-after", "renameat2", "error=EIO");
    } else {
      write_text(s.server / "backups" / ".restore-swap", "varn-restore-swap 1\nnot a record\n");
    }
    const auto left = tree_of(s.server);

    Headless app(s.data, run_as);
    ASSERT_EQ(s.open(app)["ok"], true);
    Value task = varn::json::parse(R"({"id":"r","name":"Nightly restart","enabled":true,)"
                                   R"("trigger":{"type":"daily","hour":4,"minute":0},"action":{"type":"restart"}})");
    ASSERT_EQ(app.call("save_schedule", args_of({{"task", task}}))["ok"], true);
    // Started neither by hand nor by a schedule: the words say what happened and the way back.
    for (const auto& [name, args] : std::vector<std::pair<std::string, Value>>{
             {"start_server", Value::object()}, {"run_schedule_now", args_of({{"id", "r"}})}}) {
      Value refused = app.call(name, args);
      ASSERT_EQ(refused["ok"], false) << name;
      EXPECT_EQ(refused["error"]["title"], c.start_title) << name;
      EXPECT_EQ(refused["error"]["kind"], "conflict") << name;
      EXPECT_NE(refused["error"]["explanation"].get<std::string>().find("restore the safety copy"), std::string::npos)
          << name;
    }
    EXPECT_EQ(app.call("server_state")["value"]["state"], "never_started");
    // Nor backed up or restored, in words of their own that offer no "Try again".
    for (const auto& [name, args] : std::vector<std::pair<std::string, Value>>{
             {"create_backup", args_of({{"label", "Now"}})}, {"restore_backup", args_of({{"id", s.backup_id}})}}) {
      Value refused = app.call(name, args);
      ASSERT_EQ(refused["ok"], false) << name;
      EXPECT_EQ(refused["error"]["title"], c.backup_title) << name;
      EXPECT_EQ(refused["error"]["kind"], c.backup_kind) << name;
      for (const Value& action : refused["error"]["actions"]) EXPECT_NE(action["remedy"], "retry") << name;
    }
    std::size_t unfinished = 0;
    for (const Value& notice : notices_in(app))
      if (notice["title"] == "A restore that was cut short is still unfinished") ++unfinished;
    EXPECT_EQ(unfinished, 1u);
    EXPECT_EQ(tree_of(s.server), left) << "nothing was moved";
  }
}
