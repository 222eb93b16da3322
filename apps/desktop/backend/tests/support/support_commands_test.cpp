// The support commands in a session of their own: application settings and their patch rules,
// memory advice, the first-run flags, the about view and system information through the
// registry stand-in, the links out of the application and the log folder, and the wording of
// the Java installer's failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "cmd/support/about.hpp"
#include "cmd/support/app_settings.hpp"
#include "cmd/support/java.hpp"
#include "cmd/support/links.hpp"
#include "cmd/support/wording.hpp"
#include "commands/setup_support.hpp"
#include "test_support.hpp"
#include "varn/platform/paths.hpp"
#include "varn/platform/proc_info.hpp"
#include "varn/platform/registry.hpp"
#include "varn/platform/unicode.hpp"

namespace varn::desktop {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing_support::Session;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr const char* kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

AppState::Options with_memory(std::optional<std::uint64_t> mb) {
  AppState::Options o = testing_support::quiet_options();
  // The number is captured by copy because the options, and this function in them, live on after
  // with_memory has returned.
  o.outside.machine_memory = [mb]() -> std::optional<std::uint64_t> {
    if (!mb) return std::nullopt;
    return *mb << 20;
  };
  return o;
}

// The commands look for their argument under the name patch, so the object holding the settings
// needs this wrapper around it.
Value patch(Value p) { return Value{{"patch", std::move(p)}}; }

// The environment of one test: USERPROFILE (the default servers folder) and APPDATA.
class ScopedProfile {
 public:
  // Points both variables at a fresh folder, so default paths land there and not in a real
  // profile. A test creates this before its Session, so that the session never sees the earlier
  // values.
  ScopedProfile() {
    ::setenv("USERPROFILE", tmp_.path().c_str(), 1);
    ::setenv("APPDATA", tmp_.path().c_str(), 1);
  }
  // The variables are removed, not set back to what they were. The folder is deleted only after
  // this body has run, so they never name a folder that is already gone.
  ~ScopedProfile() {
    ::unsetenv("USERPROFILE");
    ::unsetenv("APPDATA");
  }
  const fs::path& path() const { return tmp_.path(); }

 private:
  TempDir tmp_;
};

// No folder variable at all, and no home to fall back on; restored afterwards.
class NoProfile {
 public:
  // A value is copied into a string before its variable is removed, because the pointer from
  // getenv may not be used after that. Variables that were not set are not noted.
  NoProfile() {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  // Sets only what was noted, so a variable that did not exist before stays absent instead of
  // coming back empty.
  ~NoProfile() {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // HOME and the two XDG variables are cleared along with the Windows ones, because paths could
  // otherwise be derived from them on the machine that runs the tests.
  static constexpr const char* kNames[] = {"USERPROFILE", "APPDATA",         "LOCALAPPDATA",
                                           "HOME",        "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// --- memory advice --------------------------------------------------------------------------

TEST(MemoryAdvice, GradesTheSuggestionAndTheComfortableMaximumByTheMachinesMemory) {
  struct Row {
    std::uint64_t machine_mb;
    std::uint32_t recommended, comfortable;
  };
  // The suggestion changes just above a limit: 4096 gives 2048, 4097 gives 3072. The maximum fits
  // the smaller of three quarters of the memory and the memory less 4096, but at least 1024. For
  // 6000 that is 1904, and for 16385 it is 12288, three quarters rounded down. A machine figure of
  // 0 stands for unknown memory and has fixed answers of its own.
  const Row rows[] = {{0, 4096, 8192},      {1024, 2048, 1024},   {4096, 2048, 1024},   {4097, 3072, 1024},
                      {6000, 3072, 1904},   {8192, 3072, 4096},   {16384, 4096, 12288}, {16385, 6144, 12288},
                      {32768, 6144, 24576}, {32769, 8192, 24576}, {65536, 8192, 49152}};
  for (const auto& row : rows) {
    EXPECT_EQ(cmd::recommended_heap_mb(row.machine_mb), row.recommended) << row.machine_mb;
    EXPECT_EQ(cmd::comfortable_maximum_mb(row.machine_mb), row.comfortable) << row.machine_mb;
  }
}

// The key names are collected by walking the object, so the test fixes their order in the answer
// as well as their presence.
TEST(AppSettingsCommand, AnswersTheSettingsWithTheMachinesFiguresInTheirOrder) {
  ScopedProfile profile;
  Session s(build_command_table(), with_memory(16384));
  Value answer = s.call("app_settings");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const Value& v = answer["value"];
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"defaultHeapMb", "serversDir", "serversDirIsDefault", "checkForUpdates",
                                            "channel", "notifications", "firstRunCompleted", "alphaNoticeAcknowledged",
                                            "machineMemoryMb", "recommendedHeapMb", "comfortableMaximumMb"}));
  EXPECT_EQ(v["serversDir"], platform::path_display(profile.path() / "VARN Servers"));
  EXPECT_EQ(v["serversDirIsDefault"], true);
  EXPECT_EQ(v["channel"], "alpha");
  EXPECT_EQ(v["machineMemoryMb"], 16384);
  EXPECT_EQ(v["recommendedHeapMb"], 4096);
  EXPECT_EQ(v["comfortableMaximumMb"], 12288);
}

// Neither gap is an error: the command still answers, with an empty folder and a memory of 0. The
// advice then matches the table's row for unknown memory, 4096 and 8192.
TEST(AppSettingsCommand, ShowsAnEmptyFolderWhenThereIsNoProfileAndZeroForUnknownMemory) {
  NoProfile none;
  Session s(build_command_table(), with_memory(std::nullopt));
  Value v = s.call("app_settings")["value"];
  EXPECT_EQ(v["serversDir"], "");
  EXPECT_EQ(v["machineMemoryMb"], 0);
  EXPECT_EQ(v["recommendedHeapMb"], 4096);
  EXPECT_EQ(v["comfortableMaximumMb"], 8192);
}

// --- set_app_settings -----------------------------------------------------------------------

struct PatchRow {
  // Names the row in failure messages, where the numbers alone would not say which rule was being
  // tested.
  const char* what;
  // The memory the session's machine reports, in megabytes. No value makes it unknown, which lifts
  // the upper limit on the heap.
  std::optional<std::uint64_t> machine_mb;
  Value patch;
  // Refusals: the title and the explanation; none when the patch is accepted.
  const char* title = nullptr;
  // Only compared for refused patches. Accepted rows leave it and the title at their defaults.
  std::string explanation = "";
};

// Both ends of the range are allowed, so the rows sit on each limit and one step beyond it.
// Refusals must leave the stored heap at its default of 4096.
TEST(SetAppSettings, AcceptsHeapsFrom512UpToTheMachinesMemoryAndRefusesTheRestUnchanged) {
  // The upper end in the message never falls below 512 MB. A machine with 256 MB therefore gets
  // the range 512 to 512, and 600 is refused. With unknown memory 1000000 is accepted, but a
  // refusal of 100 names the same 512 MB as the upper end.
  const PatchRow rows[] = {
      {"the smallest heap", 16384, {{"defaultHeapMb", 512}}},
      {"one below the smallest",
       16384,
       {{"defaultHeapMb", 511}},
       "That memory setting doesn't work",
       "Choose between 512 MB and 16.0 GB."},
      {"all of the memory", 16384, {{"defaultHeapMb", 16384}}},
      {"more than the machine has",
       16384,
       {{"defaultHeapMb", 16385}},
       "That memory setting doesn't work",
       "Choose between 512 MB and 16.0 GB."},
      {"zero, as an emptied field sends it",
       16384,
       {{"defaultHeapMb", 0}},
       "That memory setting doesn't work",
       "Choose between 512 MB and 16.0 GB."},
      {"any heap when the memory is unknown", std::nullopt, {{"defaultHeapMb", 1000000}}},
      {"too small when the memory is unknown",
       std::nullopt,
       {{"defaultHeapMb", 100}},
       "That memory setting doesn't work",
       "Choose between 512 MB and 512 MB."},
      {"a machine smaller than the minimum",
       256,
       {{"defaultHeapMb", 600}},
       "That memory setting doesn't work",
       "Choose between 512 MB and 512 MB."},
  };
  for (const auto& row : rows) {
    // A new session for each row gives it default settings and an empty error list, which the
    // checks on 4096 and on exactly one error depend on.
    Session s(build_command_table(), with_memory(row.machine_mb));
    Value answer = s.call("set_app_settings", patch(row.patch));
    const auto heap = row.patch["defaultHeapMb"].get<std::uint64_t>();
    // Read back through a second command, so the check covers what is stored and not just what the
    // first answer claimed.
    const Value now = s.call("app_settings")["value"];
    // A row without a title is one that must be accepted. It ends here, before the checks on the
    // error record.
    if (!row.title) {
      ASSERT_EQ(answer["ok"], true) << row.what << answer.dump();
      EXPECT_EQ(answer["value"]["defaultHeapMb"], heap) << row.what;
      EXPECT_EQ(now["defaultHeapMb"], heap) << row.what;
      EXPECT_TRUE(s.harness().state().recent_errors().empty()) << row.what;
      continue;
    }
    ASSERT_EQ(answer["ok"], false) << row.what;
    const Value& e = answer["error"];
    EXPECT_EQ(e["kind"], "invalid") << row.what;
    EXPECT_EQ(e["component"], "settings") << row.what;
    EXPECT_EQ(e["operation"], "save settings") << row.what;
    EXPECT_EQ(e["title"], row.title) << row.what;
    EXPECT_EQ(e["explanation"], row.explanation) << row.what;
    EXPECT_EQ(e["actions"], Value::array()) << row.what;
    EXPECT_EQ(now["defaultHeapMb"], 4096) << row.what;
    // Asserted because the next line takes the first element, which an empty list would not have.
    ASSERT_EQ(s.harness().state().recent_errors().size(), 1u) << row.what;
    EXPECT_NE(s.harness().state().recent_errors().front().find("[settings] save settings failed: That memory"),
              std::string::npos);
  }
}

TEST(SetAppSettings, TrimsTheServersFolderAndABlankOneReturnsToTheDefault) {
  ScopedProfile profile;
  Session s(build_command_table(), with_memory(16384));
  const fs::path chosen = profile.path() / "My Servers";
  // Blanks, a tab and a line break surround the path, while the one inside "My Servers" has to
  // survive.
  Value set = s.call("set_app_settings", patch({{"serversDir", "  \t" + chosen.string() + " \n"}}));
  ASSERT_EQ(set["ok"], true) << set.dump();
  EXPECT_EQ(set["value"]["serversDir"], chosen.string());
  EXPECT_EQ(set["value"]["serversDirIsDefault"], false);
  // The settings are held only until the end of this statement. Keeping the lock in a variable
  // would still hold it when the next command needs it.
  EXPECT_EQ(s.harness().state().lock_settings()->app.servers_dir, chosen);

  // Naming the default folder itself still counts as a choice.
  Value same = s.call("set_app_settings", patch({{"serversDir", (profile.path() / "VARN Servers").string()}}));
  // Being the default means that nothing was chosen, not that the paths are equal, so naming the
  // same folder still gives false.
  EXPECT_EQ(same["value"]["serversDirIsDefault"], false);

  Value cleared = s.call("set_app_settings", patch({{"serversDir", "   "}}));
  ASSERT_EQ(cleared["ok"], true);
  EXPECT_EQ(cleared["value"]["serversDir"], platform::path_display(profile.path() / "VARN Servers"));
  EXPECT_EQ(cleared["value"]["serversDirIsDefault"], true);
  // Stored as no value instead of as the default path, so the default is worked out again whenever
  // it is asked for.
  EXPECT_FALSE(s.harness().state().lock_settings()->app.servers_dir.has_value());
}

// The check must work on the folder a path leads to, not on its text. Refused are the program's
// folder itself, a folder in it, one reached through ".." and one with blanks around it.
TEST(SetAppSettings, RefusesAServersFolderInsideTheProgramsOwnFolderWhateverItsSpelling) {
  // For a test this is the folder of the running test program. The result is used without a check,
  // so the tests have to run where that folder can be found.
  const fs::path install = *platform::executable_dir();
  // None of the folders below the program's own is created first, so the refusal cannot depend on
  // their being there. The third one resolves to the folder b directly inside the program's
  // folder.
  const std::string refused[] = {install.string(), (install / "servers").string(),
                                 (install / "a" / ".." / "b").string(), " " + (install / "x").string() + " "};
  for (const auto& folder : refused) {
    Session s(build_command_table(), with_memory(16384));
    // A valid heap goes along with the refused folder, to show that a patch is taken as a whole or
    // not at all.
    Value answer = s.call("set_app_settings", patch({{"defaultHeapMb", 2048}, {"serversDir", folder}}));
    ASSERT_EQ(answer["ok"], false) << folder;
    const Value& e = answer["error"];
    EXPECT_EQ(e["kind"], "invalid");
    // The refusal carries the component and operation of server creation, not those of saving
    // settings, although it comes from the settings command.
    EXPECT_EQ(e["component"], "provision");
    EXPECT_EQ(e["operation"], "create server");
    EXPECT_EQ(e["title"], "That location isn't safe for a server");
    // The context shows the path as typed apart from the outer blanks, so a ".." in it is still
    // there.
    EXPECT_EQ(e["context"], (Value{{"path", std::string(platform::trim_white_space(folder))}}));
    EXPECT_EQ(e["actions"], (Value::array({{{"label", "Show technical details"}, {"remedy", "showDetails"}}})));
    // The valid heap of the same patch is not applied either.
    const auto app = s.harness().state().lock_settings()->app;
    EXPECT_EQ(app.default_heap_mb, 4096u);
    EXPECT_FALSE(app.servers_dir.has_value());
    EXPECT_EQ(s.harness().state().recent_errors().size(), 1u);
  }
  // A sibling of the program's folder reached through "..", not there yet, is fine and not created.
  Session s(build_command_table(), with_memory(16384));
  // For a program in /x/bin this resolves to /x/bin-servers/not yet there. Its text begins with
  // the program's folder although it lies outside, so comparing plain text would wrongly refuse
  // it.
  const fs::path sibling = install / ".." / (install.filename().string() + "-servers") / "not yet there";
  Value answer = s.call("set_app_settings", patch({{"serversDir", sibling.string()}}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The path is kept as it was spelled, ".." included: resolving it serves only the check.
  EXPECT_EQ(answer["value"]["serversDir"], sibling.string());
  EXPECT_FALSE(fs::exists(sibling.parent_path()));
}

TEST(SetAppSettings, AppliesEachGivenSettingAndLeavesTheOthers) {
  Session s(build_command_table(), with_memory(16384));
  // A notifications object with one flag switches the other three on.
  {
    // The lock lives in a block of its own, so it is given up before the first command asks for
    // the settings.
    auto held = s.harness().state().lock_settings();
    // All four flags start as false, so any that is true afterwards must have been set by the
    // patch.
    held->app.notifications = {false, false, false, false};
  }
  // The notifications object replaces the whole group, with members left out counting as true,
  // unlike settings left out of the patch itself. The unknown member bogus is passed over without
  // an error.
  Value a = s.call("set_app_settings", patch({{"notifications", {{"serverCrashed", false}}}, {"bogus", 1}}));
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(
      a["value"]["notifications"],
      (Value{{"serverCrashed", false}, {"backupFinished", true}, {"backupFailed", true}, {"updateAvailable", true}}));
  // The array form: four values, null leaving a setting as it is.
  Value b = s.call("set_app_settings", patch(Value::array({3072, nullptr, false, nullptr})));
  // The positions stand for the heap, the servers folder, the update check and the notifications.
  // Here the first and third are given, so 3072 and false are stored.
  ASSERT_EQ(b["ok"], true) << b.dump();
  EXPECT_EQ(b["value"]["defaultHeapMb"], 3072);
  EXPECT_EQ(b["value"]["checkForUpdates"], false);
  // A null in the last place keeps the whole group as the earlier patch left it, so this flag has
  // not gone back to true.
  EXPECT_EQ(b["value"]["notifications"]["serverCrashed"], false);
  // Null members and an empty patch change nothing, and the answer is the view.
  Value c = s.call("set_app_settings", patch({{"defaultHeapMb", nullptr}, {"checkForUpdates", nullptr}}));
  Value d = s.call("set_app_settings", patch(Value::object()));
  // Comparing the complete views shows that no setting moved, including those the patch did not
  // mention.
  EXPECT_EQ(c["value"], b["value"]);
  EXPECT_EQ(d["value"], b["value"]);
  EXPECT_EQ(d["value"], s.call("app_settings")["value"]);
}

// A patch that cannot be read is answered with plain text instead of an error record, and does not
// enter the list of recent errors. A readable but unacceptable value, such as a heap of 511, gets
// a full record and is listed.
TEST(SetAppSettings, RefusesAnUndecodablePatchWithThePlainArgumentTextAndRecordsNothing) {
  // The rows cover wrong types, a negative number, a fraction and arrays with one value too few or
  // too many. 4294967296 is one more than an unsigned 32-bit number can hold, so it must be
  // refused and not wrap around to 0.
  const Value bad[] = {
      Value{{"defaultHeapMb", "4096"}},
      Value{{"defaultHeapMb", -1}},
      Value{{"defaultHeapMb", 1.5}},
      Value{{"defaultHeapMb", 4294967296ull}},
      Value{{"serversDir", 5}},
      Value{{"checkForUpdates", "yes"}},
      Value{{"notifications", {{"serverCrashed", "off"}}}},
      Value::array({1024, nullptr, true}),
      Value::array({1024, nullptr, true, nullptr, nullptr}),
      Value("defaultHeapMb"),
  };
  for (const auto& p : bad) {
    Session s(build_command_table(), with_memory(16384));
    Value answer = s.call("set_app_settings", patch(p));
    ASSERT_EQ(answer["ok"], false) << p.dump();
    ASSERT_TRUE(answer["error"].is_string()) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("invalid args `patch` for command `set_app_settings`: "))
        << answer["error"];
    EXPECT_TRUE(s.harness().state().recent_errors().empty());
    // Compared with freshly made settings, so nothing from the unreadable patch may have been
    // applied, not even a valid first element such as 1024.
    EXPECT_EQ(s.harness().state().lock_settings()->app, settings::AppSettings{});
  }
  // A missing argument is reported in the same form, with the reason after the colon naming the
  // absent key.
  Session s(build_command_table());
  EXPECT_EQ(s.call("set_app_settings")["error"],
            "invalid args `patch` for command `set_app_settings`: command set_app_settings missing required key patch");
}

// The settings file cannot be written: the change stays in memory, the command answers as if
// the save had worked, and the user hears of it through the danger notice of the failed save.
TEST(SetAppSettings, AFailedSaveKeepsTheChangeAndRaisesTheDangerNotice) {
  AppState::Options o = with_memory(16384);
  // Declared before the session because the save function refers to it and may run for as long as
  // the session lives.
  int saves = 0;
  // Stands in for writing the file and fails each time as a full disk would, after counting the
  // attempt.
  o.save = [&saves](const settings::Settings&) -> platform::IoStatus {
    ++saves;
    return platform::IoError::from_os(ENOSPC);
  };
  Session s(build_command_table(), std::move(o));
  // Connects notices to the session's event list. The notice is the only sign of the failed save,
  // as the answer itself reports success.
  s.harness().state().set_notice_emitter(&s.harness());
  Value answer = s.call("set_app_settings", patch({{"checkForUpdates", false}}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"]["checkForUpdates"], false);
  // A single attempt for a single change: the command does not try again by itself.
  EXPECT_EQ(saves, 1);
  auto events = s.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "varn:notice");
  EXPECT_EQ(events[0]["payload"]["tone"], "danger") << events[0].dump();
}

TEST(FirstRunFlags, EachCommandSetsItsOwnFlagSavesAndAnswersNullEveryTime) {
  int saves = 0;
  AppState::Options o = testing_support::quiet_options();
  o.save = [&saves](const settings::Settings&) -> platform::IoStatus {
    ++saves;
    return std::nullopt;
  };
  Session s(build_command_table(), std::move(o));
  for (int i = 0; i < 2; ++i) {
    Value answer = s.call("complete_first_run");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["value"], nullptr);
  }
  Value v = s.call("app_settings")["value"];
  EXPECT_EQ(v["firstRunCompleted"], true);
  // Read between the two commands, to show that finishing the first run does not acknowledge the
  // notice as well.
  EXPECT_EQ(v["alphaNoticeAcknowledged"], false);
  EXPECT_EQ(s.call("acknowledge_alpha_notice")["value"], nullptr);
  EXPECT_EQ(s.call("app_settings")["value"]["alphaNoticeAcknowledged"], true);
  EXPECT_EQ(saves, 3);
}

// --- about and system information -----------------------------------------------------------

AppState::Options with_registry(std::optional<std::uint64_t> memory_mb, const char* product, const char* display,
                                const char* build) {
  AppState::Options o = with_memory(memory_mb);
  // A registry held in memory, so the tests decide what the system says about itself and do not
  // need Windows.
  auto registry = std::make_shared<platform::MemoryRegistry>();
  // The key is added even if all three values are left out. An existing key without values gives
  // "Windows", whereas a missing key gives "Windows (version unknown)".
  registry->add_key(kVersionKey);
  // A null argument leaves its value out altogether, which is different from storing an empty
  // string.
  if (product) registry->set_value(kVersionKey, "ProductName", std::string(product));
  if (display) registry->set_value(kVersionKey, "DisplayVersion", std::string(display));
  if (build) registry->set_value(kVersionKey, "CurrentBuild", std::string(build));
  o.outside.registry = registry;
  return o;
}

TEST(About, DescribesTheProductTheMachineAndWhereItsFilesAre) {
  ScopedProfile profile;
  const fs::path logs = profile.path() / "logs";
  settings::Settings initial;
  initial.app.channel = settings::UpdateChannel::beta;
  // The product name says Windows 10 although build 22631 is a Windows 11 build. The view has to
  // go by the build number and show Windows 11 Pro.
  Session s(build_command_table(), with_registry(32768, "Windows 10 Pro", "23H2", "22631"), logs, initial);
  Value answer = s.call("about");
  ASSERT_EQ(answer["ok"], true);
  const Value& v = answer["value"];
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "expandedName", "tagline", "version", "channel", "buildProfile", "os",
                                      "arch", "cpuCount", "memoryMb", "logDir", "settingsPath", "discordUrl"}));
  EXPECT_EQ(v["name"], "VARN");
  EXPECT_EQ(v["expandedName"], "Versatile Administration of Resident Nodes");
  EXPECT_FALSE(v["tagline"].get<std::string>().empty());
  EXPECT_EQ(v["version"], "0.1.0-alpha");
  EXPECT_EQ(v["channel"], "Beta");
  EXPECT_EQ(v["buildProfile"], "release");
  EXPECT_EQ(v["os"], "Windows 11 Pro 23H2 (build 22631)");
  EXPECT_EQ(v["arch"], "x86_64");
  EXPECT_EQ(v["cpuCount"], platform::logical_processor_count());
  EXPECT_EQ(v["memoryMb"], 32768);
  EXPECT_EQ(v["logDir"], logs.string());
  EXPECT_EQ(v["settingsPath"], (profile.path() / "VARN" / "settings.json").string());
  // The link in the view has to be the one the separate command gives, and also one that
  // open_external would accept.
  EXPECT_EQ(v["discordUrl"], s.call("discord_url")["value"]);
  EXPECT_TRUE(cmd::is_allowed_link(v["discordUrl"].get<std::string>()));
}

// Null marks a path that does not exist for this session, so the front-end can tell it from an
// empty one. The session gets no log folder, and without a profile there is no place for a
// settings file.
TEST(About, LeavesTheLogFolderAndSettingsFileNullWhenThereAreNone) {
  NoProfile none;
  Session s(build_command_table(), with_registry(1024, nullptr, nullptr, nullptr));
  Value v = s.call("about")["value"];
  EXPECT_EQ(v["logDir"], nullptr);
  EXPECT_EQ(v["settingsPath"], nullptr);
  EXPECT_EQ(v["os"], "Windows");
}

TEST(SystemInformation, GivesThreeLinesOfVersionSystemAndMachine) {
  // Taken from the real machine, so the expected lines hold whatever the number of processors.
  const std::string cores = std::to_string(platform::logical_processor_count());
  struct Row {
    std::optional<std::uint64_t> memory_mb;
    settings::UpdateChannel channel;
    const char* product;
    const char* build;
    std::string expected;
  };
  // Build 22000 is the first Windows 11, so a product named Windows 10 Home is shown as 11 there
  // and as 10 at build 19045. Unknown memory is written as 0 bytes, and missing values leave just
  // the word Windows.
  const Row rows[] = {
      {32768, settings::UpdateChannel::alpha, "Windows 10 Home", "22000",
       "VARN 0.1.0-alpha (release build, Alpha channel)\nWindows 11 Home (build 22000)\nx86_64 \u00b7 " + cores +
           " cores \u00b7 32.0 GB RAM"},
      {16384, settings::UpdateChannel::stable, "Windows 10 Home", "19045",
       "VARN 0.1.0-alpha (release build, Stable channel)\nWindows 10 Home (build 19045)\nx86_64 \u00b7 " + cores +
           " cores \u00b7 16.0 GB RAM"},
      {std::nullopt, settings::UpdateChannel::internal, nullptr, nullptr,
       "VARN 0.1.0-alpha (release build, Internal channel)\nWindows\nx86_64 \u00b7 " + cores +
           " cores \u00b7 0 bytes RAM"},
  };
  for (const auto& row : rows) {
    settings::Settings initial;
    initial.app.channel = row.channel;
    Session s(build_command_table(), with_registry(row.memory_mb, row.product, nullptr, row.build), std::nullopt,
              initial);
    EXPECT_EQ(s.call("system_information")["value"], row.expected);
  }
  // No registry key at all.
  AppState::Options o = with_memory(8192);
  // Takes the place of the registry as a whole, with nothing in it, so even the version key cannot
  // be found.
  o.outside.registry = std::make_shared<platform::MemoryRegistry>();
  Session s(build_command_table(), std::move(o));
  const std::string text = s.call("system_information")["value"];
  EXPECT_NE(text.find("\nWindows (version unknown)\n"), std::string::npos) << text;
}

// --- links and the log folder ---------------------------------------------------------------

// A stand-in for the program that opens links and folders: it writes its arguments, one per
// line, to a file of its own for each start.
struct RecordingOpener {
  TempDir tmp;
  fs::path program = tmp.path() / "opener";
  fs::path records = tmp.path() / "records";
  // The script is named by its process number, so each start gets its own file. It writes to a
  // .tmp name and then renames it, so a reader finds either a complete record or none.
  RecordingOpener() {
    fs::create_directories(records);
    std::ofstream s(program);
    s << "#!/bin/sh\nout=\"" << records.string()
      << "/$$\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\n";
    // Closing writes out the buffered text. It must also come before the first start, since Linux
    // can refuse to run a file that is still open for writing.
    s.close();
    fs::permissions(program, fs::perms::owner_all);
  }
  // The same setting covers links and folders, so one recorder serves the tests of both commands.
  AppState::Options options() const {
    AppState::Options o = testing_support::quiet_options();
    o.file_manager = program.string();
    return o;
  }
  // Waits until `count` starts have been recorded, and gives what each received.
  std::vector<std::string> started(std::size_t count) {
    std::vector<std::string> out;
    // At most 3000 rounds of 20 ms, so about a minute. After that the records found so far are
    // returned, and the caller's comparison fails instead of hanging.
    for (int i = 0; i < 3000; ++i) {
      // Each round reads the folder from the start, so the records of the round before have to go
      // or they would be counted twice.
      out.clear();
      for (const auto& entry : fs::directory_iterator(records)) {
        // A record still being written has this ending, and reading it could give only part of the
        // arguments.
        if (entry.path().extension() == ".tmp") continue;
        std::ifstream in(entry.path());
        std::ostringstream text;
        text << in.rdbuf();
        out.push_back(text.str());
      }
      if (out.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    // A folder is listed in no fixed order and the starts may finish in any order, so callers
    // compare with a sorted list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The recorder writes one line per argument, so a record of the link and one line break proves
// that nothing else was passed.
TEST(OpenExternal, OpensEachOfTheFourLinksAsTheOnlyArgument) {
  RecordingOpener opener;
  Session s(build_command_table(), opener.options());
  std::vector<std::string> expected;
  for (auto link : cmd::kAllowedLinks) {
    EXPECT_TRUE(link.starts_with("https://"));
    Value answer = s.call("open_external", Value{{"url", std::string(link)}});
    EXPECT_EQ(answer["ok"], true) << link;
    EXPECT_EQ(answer["value"], nullptr);
    expected.push_back(std::string(link) + "\n");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opener.started(4), expected);
}

// Only an exact match with a known link is accepted. A blank, a slash, capital letters or a query
// added to a good link is enough for a refusal, as is a text that looks like a program or an
// option.
TEST(OpenExternal, RefusesEveryOtherTextWithOneWarningAndStartsNothing) {
  RecordingOpener opener;
  const std::string discord(cmd::kCommunityLink);
  // Most rows are small changes to a link that is allowed. Cutting off five characters removes
  // "https", so putting "http" in front gives the same address without encryption.
  const std::string refused[] = {
      discord + " ",
      discord + "/",
      " " + discord,
      "HTTPS://DISCORD.GG/VARN",
      "http" + discord.substr(5),
      discord + "?x=1",
      "",
      "/bin/sh",
      "--help",
      "https://evil.example/; rm -rf ~",
      fs::temp_directory_path().string(),
  };
  Session s(build_command_table(), opener.options());
  for (const auto& url : refused) {
    Value answer = s.call("open_external", Value{{"url", url}});
    ASSERT_EQ(answer["ok"], false) << url;
    EXPECT_EQ(answer["error"], serialize_error(make_error(ErrorKind::invalid, ErrorComponent::app, "open link")
                                                   .set_message("VARN won't open that link",
                                                                "VARN only opens its own links, and that isn't "
                                                                "one of them.")))
        << url;
  }
  // The refusals are answered with a full record but stay out of the list of recent errors.
  EXPECT_TRUE(s.harness().state().recent_errors().empty());
  // One allowed link afterwards is the only start there ever was.
  EXPECT_EQ(s.call("open_external", Value{{"url", discord}})["ok"], true);
  // Nothing can be waited for when no start is expected, so a permitted link is opened last. Once
  // its record is there, the list must hold that one and none from the refused texts.
  EXPECT_EQ(opener.started(1), std::vector<std::string>{discord + "\n"});
}

// The link is allowed, so the request gets past the check and fails only when the program is
// started.
TEST(OpenExternal, SaysTheBrowserCouldNotBeOpenedWhenTheProgramCannotStart) {
  AppState::Options o = testing_support::quiet_options();
  o.file_manager = "/nonexistent/opener";
  Session s(build_command_table(), std::move(o));
  Value e = s.call("open_external", Value{{"url", std::string(cmd::kEulaPage)}})["error"];
  EXPECT_EQ(e["kind"], "internal");
  EXPECT_EQ(e["component"], "app");
  EXPECT_EQ(e["operation"], "open link");
  EXPECT_EQ(e["title"], "VARN couldn't open your browser");
  EXPECT_EQ(e["explanation"], "Copy the link and open it yourself instead.");
  // Searched for and not compared as a whole, because other text may surround the system's
  // message.
  EXPECT_NE(e["technical"].get<std::string>().find("No such file or directory"), std::string::npos) << e.dump();
  EXPECT_EQ(e["actions"], (Value::array({{{"label", "Show technical details"}, {"remedy", "showDetails"}}})));
}

TEST(OpenLogFolder, OpensTheLogFolderAndNamesWhatIsMissingOtherwise) {
  RecordingOpener opener;
  const fs::path logs = opener.tmp.path() / "logs";
  fs::create_directories(logs);
  {
    // A block of its own ends this session before the next one, which is made without a log
    // folder, begins.
    Session s(build_command_table(), opener.options(), logs);
    EXPECT_EQ(s.call("open_log_folder")["value"], nullptr);
    EXPECT_EQ(opener.started(1), std::vector<std::string>{logs.string() + "\n"});
    // Removing the folder while the session runs shows that its presence is checked at each call,
    // not once at the start.
    fs::remove_all(logs);
    Value gone = s.call("open_log_folder")["error"];
    EXPECT_EQ(gone["kind"], "notFound");
    EXPECT_EQ(gone["title"], "That folder isn't there");
    EXPECT_EQ(gone["context"]["path"], logs.string());
  }
  // No log folder is passed, so the session has none at all. That gets a title of its own,
  // different from a folder that was known and has since gone.
  Session none(build_command_table(), opener.options());
  Value e = none.call("open_log_folder")["error"];
  EXPECT_EQ(e["kind"], "notFound");
  EXPECT_EQ(e["component"], "diagnostics");
  EXPECT_EQ(e["operation"], "open logs");
  EXPECT_EQ(e["title"], "VARN has no log folder");
  EXPECT_EQ(e["explanation"], "Logging could not be started on this computer, so there is nothing to open.");
  EXPECT_TRUE(none.harness().state().recent_errors().empty());
}

// --- Java install wording -------------------------------------------------------------------

std::vector<std::string> remedies(const VarnError& e) {
  std::vector<std::string> out;
  // Uses the names that the front-end receives and keeps their order, so the comparison also fixes
  // which action comes first.
  for (const auto& a : e.actions) out.emplace_back(remedy_name(a.remedy));
  return out;
}

TEST(JavaInstallUserError, WordsEveryInstallerFailureForTheUser) {
  using runtime::RuntimeError;
  using platform::IoError;
  using platform::IoErrorKind;
  // Three failures share this text: an archive that cannot be unpacked, one with an entry outside
  // its folder and a result that is not a working Java. Only the technical line tells them apart.
  const std::string unpack =
      "The download finished but could not be unpacked into a working Java installation. Nothing has been changed.";
  struct Row {
    RuntimeError error;
    const char* kind;
    const char* title;
    std::string explanation;
    std::vector<std::string> actions;
    std::string technical;
  };
  // Argument order matters in two rows: checksum_mismatch takes the expected value before the
  // actual one, wrong_major the received version before the requested one. In the file errors "the
  // Java folder" is put into a general sentence, which is why one explanation begins with a small
  // letter.
  const Row rows[] = {
      {RuntimeError::unreachable("timed out"),
       "network",
       "VARN couldn't download Java",
       "VARN could not reach the Java download service. Check your internet connection and try again.",
       {"retry", "showDetails"},
       "could not reach the Java download service: timed out"},
      {RuntimeError::no_build(17, "windows", "x64"),
       "unsupported",
       "VARN couldn't find a Java to install",
       "There is no ready-made Java 17 for this computer (windows, x64). You will need to install Java 17 yourself.",
       {"showDetails"},
       "no Eclipse Temurin build is published for Java 17 on windows/x64"},
      {RuntimeError::untrusted_source("https://evil.example/j.zip", "github.com"),
       "invalid",
       "VARN stopped an unexpected download",
       "The Java download service pointed VARN somewhere it does not trust, so nothing was downloaded. This is a "
       "safety check, and it should never normally trigger.",
       {"exportDiagnostics", "showDetails"},
       "refusing to download from https://evil.example/j.zip: VARN only accepts Java packages from github.com"},
      {RuntimeError::checksum_mismatch("aa", "bb"),
       "corrupt",
       "The Java download was damaged",
       "The file VARN downloaded does not match what the publisher says it should be, so it was thrown away rather "
       "than installed. This is usually a network problem.",
       {"retry", "showDetails"},
       "the downloaded runtime does not match its published checksum (expected aa, got bb)"},
      {RuntimeError::unpack("truncated gzip"),
       "corrupt",
       "VARN couldn't set up the Java it downloaded",
       unpack,
       {"retry", "showDetails"},
       "the downloaded archive could not be unpacked: truncated gzip"},
      {RuntimeError::unsafe_archive(),
       "corrupt",
       "VARN couldn't set up the Java it downloaded",
       unpack,
       {"retry", "showDetails"},
       "the archive contains an entry that would write outside the runtime folder"},
      {RuntimeError::not_java(),
       "corrupt",
       "VARN couldn't set up the Java it downloaded",
       unpack,
       {"retry", "showDetails"},
       "the unpacked runtime is not a working Java installation"},
      {RuntimeError::wrong_major(17, 21),
       "corrupt",
       "The wrong Java was downloaded",
       "VARN asked for Java 21 but received Java 17, so it was not installed.",
       {"retry", "showDetails"},
       "the unpacked runtime reports Java 17, but Java 21 was requested"},
      {RuntimeError::missing_library("could not load the https library: libcurl.so.4: file too short"),
       "internal",
       "A part of VARN is missing",
       testing_support::kMissingPartExplanation,
       {"showDetails"},
       "could not load the https library: libcurl.so.4: file too short"},
      {RuntimeError::io(IoError::from_os(ENOENT)),
       "notFound",
       "VARN couldn't find that file",
       "the Java folder is no longer where VARN expected it. It may have been moved, renamed or deleted.",
       {"openServerFolder", "showDetails"},
       "No such file or directory (os error 2)"},
      {RuntimeError::io(IoError::from_os(EACCES)),
       "permissionDenied",
       "VARN isn't allowed to open that file",
       "Windows refused access to the Java folder. This usually means the Minecraft server still has it open, or "
       "the folder belongs to a different Windows account.",
       {"stopServer", "retry", "showDetails"},
       "Permission denied (os error 13)"},
      {RuntimeError::io(IoError::from_os(ENOSPC)),
       "diskSpace",
       "The disk is full",
       "There is no room left on the drive to write the Java folder.",
       {"freeDiskSpace", "showDetails"},
       "No space left on device (os error 28)"},
      {RuntimeError::io(IoError::custom(IoErrorKind::other, "odd")),
       "internal",
       "Something went wrong",
       "VARN couldn't finish working with the Java folder.",
       {"showDetails"},
       "odd"},
  };
  for (const auto& row : rows) {
    const VarnError e = cmd::java_install_user_error(row.error);
    const Value json = serialize_error(e);
    EXPECT_EQ(json["kind"], row.kind) << row.title;
    EXPECT_EQ(json["component"], "java");
    EXPECT_EQ(json["operation"], "install java");
    EXPECT_EQ(json["serverId"], nullptr);
    EXPECT_EQ(json["title"], row.title);
    EXPECT_EQ(json["explanation"], row.explanation);
    // The remedies are compared as a list, so a missing, added or moved action fails the row.
    EXPECT_EQ(remedies(e), row.actions) << row.title;
    EXPECT_EQ(json["technical"], row.technical);
    // The context stays empty for all of them. Addresses, checksums and system messages are given
    // in the technical line alone.
    EXPECT_EQ(json["context"], Value::object());
  }
}

// A data folder is provided, so its absence cannot be the reason for a refusal. The numbers lie
// just outside both limits, 7 and 31, with 0 as well.
TEST(InstallJava, RefusesMajorsOutside8To30BeforeAnythingElseAndRecordsIt) {
  ScopedProfile profile;
  ::setenv("LOCALAPPDATA", profile.path().c_str(), 1);
  Session s(build_command_table());
  for (std::uint32_t major : {7u, 31u, 0u}) {
    Value e = s.call("install_java", Value{{"major", major}})["error"];
    EXPECT_EQ(e["kind"], "invalid");
    EXPECT_EQ(e["component"], "java");
    EXPECT_EQ(e["operation"], "install java");
    EXPECT_EQ(e["title"], "VARN can't install that version of Java");
    EXPECT_EQ(e["explanation"], "Java " + std::to_string(major) + " isn't a version any Minecraft server uses.");
  }
  // One record for each of the three refused majors. It is counted before the unreadable arguments
  // below, which are answered with plain text.
  EXPECT_EQ(s.harness().state().recent_errors().size(), 3u);
  // No event at all means that the install never reached its first stage, which would have been
  // reported as progress.
  EXPECT_TRUE(s.events().empty());
  // These cannot be read as an unsigned 32-bit number, so they are turned down before the range is
  // looked at. An error that is a string and not an object shows it.
  for (Value bad : {Value(-1), Value(17.5), Value("17"), Value(4294967296ull)})
    EXPECT_TRUE(s.call("install_java", Value{{"major", bad}})["error"].is_string()) << bad;
  ::unsetenv("LOCALAPPDATA");
}

// 17 lies within the accepted range, so the request gets as far as looking for a data folder.
TEST(InstallJava, SaysThereIsNowhereToPutJavaWithoutADataFolderAndDoesNotRecordIt) {
  NoProfile none;
  Session s(build_command_table());
  Value e = s.call("install_java", Value{{"major", 17}})["error"];
  EXPECT_EQ(e["kind"], "internal");
  EXPECT_EQ(e["title"], "VARN has nowhere to put Java");
  EXPECT_EQ(e["explanation"], "VARN could not work out where to store downloaded files on this computer.");
  EXPECT_TRUE(s.harness().state().recent_errors().empty());
  // Listing the runtimes without a data folder gives an empty list and not an error, so it can be
  // asked for at any time.
  EXPECT_EQ(s.call("managed_runtimes")["value"], Value::array());
}

}  // namespace
}  // namespace varn::desktop
