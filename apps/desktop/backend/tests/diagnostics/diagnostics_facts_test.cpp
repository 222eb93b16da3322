// The facts a report describes and the wording of the report commands, in process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/diagnostics/commands.hpp"
#include "cmd/diagnostics/snapshot.hpp"
#include "cmd/diagnostics/wording.hpp"
#include "commands/headless_process.hpp"
#include "core/state.hpp"
#include "test_support.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop {
namespace {

using testing_support::ScratchDir;
using testing_support::write_text;
namespace fs = std::filesystem;

// Kiritimati is 14 hours ahead of UTC, so at the first instant the local date is already 2027
// while the name must still say 20261231. A filename built from local time would fail here on any
// machine, whatever zone it normally runs in.
TEST(DiagnosticsFilename, IsTheUtcSecondWhateverTheLocalDate) {
  const char* old_tz = std::getenv("TZ");
  // The value is copied because the pointer from getenv may no longer be valid once setenv changes
  // the same variable. After that, old_tz is only tested for null and its text is taken from the
  // copy.
  const std::string kept = old_tz ? old_tz : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // already 1 January there
  ::tzset();
  platform::ManualClock clock;
  clock.set_unix_ms(1798761599000);  // 2026-12-31T23:59:59Z
  EXPECT_EQ(cmd::diagnostics_filename_at(clock), "VARN-report-20261231-235959.zip");
  // One millisecond past the last one of that second, 1798761600000, rolls the second, day and
  // year over together. The name carries whole seconds, so the milliseconds within a second do not
  // show.
  clock.set_unix_ms(1798761599999 + 1);
  EXPECT_EQ(cmd::diagnostics_filename_at(clock), "VARN-report-20270101-000000.zip");
  // The zone is process-wide, so later tests would inherit it if it stayed. A variable that was
  // unset is removed again rather than set to empty, and tzset makes the C library read the
  // restored value.
  if (old_tz) ::setenv("TZ", kept.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(DiagnosticsFacts, EachJavaRuntimeIsDescribedByVersionVendorKindAndWidth) {
  struct Case {
    const char* full;
    std::optional<std::string> vendor;
    std::optional<std::string> arch;
    bool jdk;
    const char* text;
  };
  // The rows pair the optional parts with their wording: a missing vendor reads "unknown vendor",
  // and the width is mentioned for x86 but not for amd64 or when the architecture is unknown. The
  // second row has both a missing vendor and x86, giving "(unknown vendor, JRE, 32-bit)".
  const Case cases[] = {
      {"21.0.5", "Eclipse Adoptium", "amd64", true, "Java 21.0.5 (Eclipse Adoptium, JDK)"},
      {"1.8.0_402", std::nullopt, "x86", false, "Java 1.8.0_402 (unknown vendor, JRE, 32-bit)"},
      {"17.0.2", "Debian", std::nullopt, false, "Java 17.0.2 (Debian, JRE)"},
  };
  for (const auto& c : cases) {
    java::JavaInstallation runtime;
    runtime.version.full = c.full;
    runtime.vendor = c.vendor;
    runtime.arch = c.arch;
    runtime.is_jdk = c.jdk;
    EXPECT_EQ(cmd::describe_java_runtime(runtime), c.text);
  }
}

// Two kinds of failure take different routes: an I/O error is worded from its OS code, while an
// archive error gets one fixed message, with its own text kept for the technical details.
TEST(DiagnosticsFacts, ReportErrorsBecomeTheUsersWords) {
  const VarnError denied = cmd::export_report_user_error(
      diagnostics::ReportError::io(platform::IoError::from_os(EACCES)));
  EXPECT_EQ(denied.title, "VARN isn't allowed to open that file");
  EXPECT_EQ(denied.component, ErrorComponent::diagnostics);
  EXPECT_EQ(denied.operation, "export diagnostics");
  // Exporting a report is not tied to a server, so the error carries neither a server id nor any
  // context entries.
  EXPECT_FALSE(denied.server_id);
  EXPECT_TRUE(denied.context.empty());
  EXPECT_EQ(denied.actions, (std::vector<ErrorAction>{{"Stop the server", Remedy::stopServer},
                                                      {"Try again", Remedy::retry},
                                                      {"Show technical details", Remedy::showDetails}}));
  const VarnError missing = cmd::export_report_user_error(
      diagnostics::ReportError::io(platform::IoError::from_os(ENOENT)));
  // Calling rfind with position 0 can match only at the very start, so this is a prefix test. The
  // rest of the sentence may change without breaking it, and the whole text is printed on failure.
  EXPECT_EQ(missing.explanation.rfind("the report is no longer", 0), 0u) << missing.explanation;

  const VarnError archive = cmd::export_report_user_error(diagnostics::ReportError::archive("duplicate entry name: a"));
  EXPECT_EQ(archive.kind, ErrorKind::internal);
  EXPECT_EQ(archive.title, "VARN couldn't build the report");
  EXPECT_EQ(archive.explanation,
            "The diagnostic report could not be written. Your VARN logs are still available directly.");
  // The raw archive message appears here and not in the explanation, so the user reads plain words
  // first and finds the entry name only among the details.
  EXPECT_EQ(archive.technical, "duplicate entry name: a");
  EXPECT_EQ(archive.actions, (std::vector<ErrorAction>{{"Open logs", Remedy::openLogs},
                                                       {"Show technical details", Remedy::showDetails}}));
}

// Gives each test its own scratch folder with an empty "srv" inside it. Tests add just the files
// whose effect they check, so a fact with no file behind it must come out as its fallback.
class Snapshot : public ::testing::Test {
 protected:
  fs::path server() const { return dir.path() / "srv"; }
  void SetUp() override { fs::create_directories(server()); }

  ScratchDir dir{"snapshot"};
};

TEST_F(Snapshot, WithoutAServerHoldsNoServerFactsNoServerFolderAndNoSelectedJava) {
  settings::Settings s;
  s.app.channel = settings::UpdateChannel::beta;
  // The log folder is passed here, while the other snapshot tests pass nullopt; that is what lets
  // log_dir be checked below. No server is opened, so everything that depends on one must stay
  // empty.
  AppState state(dir.path() / "logs", s, testing_support::quiet_options());
  platform::ManualClock clock;
  clock.set_unix_ms(1772388249000);
  const auto summary = cmd::collect_diagnostics_snapshot(state, clock);
  EXPECT_FALSE(summary.server);
  EXPECT_FALSE(summary.server_dir);
  EXPECT_FALSE(summary.runtimes.selected);
  EXPECT_FALSE(summary.runtimes.required_major);
  EXPECT_EQ(summary.log_dir, dir.path() / "logs");
  EXPECT_EQ(summary.system.release_channel, "Beta");
  EXPECT_EQ(summary.system.varn_version, "0.1.0-alpha");
  EXPECT_EQ(summary.system.generated_at, "2026-03-01T18:04:09Z");
  ASSERT_TRUE(summary.settings);
  // The dump is compared as exact text, which fixes the key order as well as the values. Only the
  // channel was changed, so the rest shows the defaults, with an unset servers folder written as
  // null instead of being left out.
  EXPECT_EQ(summary.settings->dump(),
            R"({"defaultHeapMb":4096,"serversDir":null,"checkForUpdates":true,"channel":"beta",)"
            R"("notifications":{"serverCrashed":true,"backupFinished":true,"backupFailed":true,)"
            R"("updateAvailable":true},"firstRunCompleted":false,"alphaNoticeAcknowledged":false})");
}

// The settings list is empty, so nothing supplies a name or heap for "srv-1": the name falls back
// to an empty string and the heap stays unset. The platform comes from the open server and the
// world name from level-name in server.properties.
TEST_F(Snapshot, AnOpenServerWithoutEntryHasNoNameNorHeapAndItsOtherFacts) {
  write_text(server() / "server.properties", "level-name=Overworld\n");
  AppState state(std::nullopt, settings::Settings{}, testing_support::quiet_options());
  *state.lock_open_server() = OpenServer{"srv-1", server(), "Paper", std::nullopt};
  const auto summary = cmd::collect_diagnostics_snapshot(state);
  ASSERT_TRUE(summary.server);
  const auto& f = *summary.server;
  EXPECT_EQ(f.server_id, "srv-1");
  EXPECT_EQ(f.name, "");
  EXPECT_FALSE(f.heap_mb);
  EXPECT_EQ(f.platform, "Paper");
  EXPECT_FALSE(f.minecraft_version);
  // With no supervisor present the state still has a value, "never_started", whereas the Java in
  // use is simply absent.
  EXPECT_EQ(f.state, "never_started");
  EXPECT_FALSE(f.java_in_use);
  EXPECT_EQ(f.eula, "absent");
  EXPECT_EQ(f.world_name, "Overworld");
  EXPECT_EQ(summary.server_dir, server());
}

// The supervisor is built from a launch spec but not started. Its state is therefore
// "never_started", yet the Java path is already known from the spec and appears both in the server
// facts and as the selected runtime.
TEST_F(Snapshot, TheSupervisorNamesItsJavaBeforeItEverRanAndTheEntryGivesNameAndHeap) {
  write_text(server() / "eula.txt", "eula=true\n");
  settings::Settings s;
  settings::ServerEntry entry;
  entry.id = "srv-2";
  entry.directory = server();
  entry.name = "Friends";
  entry.heap_mb = 2048;
  s.servers.push_back(entry);
  AppState state(std::nullopt, s, testing_support::quiet_options());
  *state.lock_open_server() = OpenServer{"srv-2", server(), std::nullopt, "1.20.4"};
  supervisor::LaunchSpec spec;
  spec.java = "/opt/java/bin/java";
  spec.folder = server();
  *state.lock_supervisor() = supervisor::new_supervisor(spec);
  const auto summary = cmd::collect_diagnostics_snapshot(state);
  ASSERT_TRUE(summary.server);
  EXPECT_EQ(summary.server->name, "Friends");
  EXPECT_EQ(summary.server->heap_mb, 2048u);
  EXPECT_EQ(summary.server->platform, "");
  EXPECT_EQ(summary.server->minecraft_version, "1.20.4");
  EXPECT_EQ(summary.server->state, "never_started");
  EXPECT_EQ(summary.server->java_in_use, "/opt/java/bin/java");
  EXPECT_EQ(summary.runtimes.selected, "/opt/java/bin/java");
  EXPECT_EQ(summary.server->eula, "accepted");
  // There is no server.properties in this folder, so the world name takes the default "world".
  EXPECT_EQ(summary.server->world_name, "world");
}

TEST_F(Snapshot, UnreadableFactsTakeTheirFallbacksAndLeaveTheOthers) {
  // A directory in place of the file separates "unknown", where something exists but cannot be
  // read, from "absent", where nothing is there.
  fs::create_directories(server() / "eula.txt");  // there, but no text to read
  settings::Settings s;
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so this path has no JSON text form. Only the
  // settings part of the snapshot is lost; the server facts are still collected.
  s.app.servers_dir = fs::path("/srv/\xff\xfe");
  AppState::Options options = testing_support::quiet_options();
  // Replacing the memory probe with one that finds nothing makes the result independent of the
  // test machine. The unknown amount is reported as 0.
  options.outside.machine_memory = [] { return std::optional<std::uint64_t>(); };
  AppState state(std::nullopt, s, options);
  *state.lock_open_server() = OpenServer{"srv-3", server(), std::nullopt, std::nullopt};
  const auto summary = cmd::collect_diagnostics_snapshot(state);
  EXPECT_FALSE(summary.settings) << "a servers folder that is not Unicode cannot be shown";
  EXPECT_EQ(summary.system.total_memory_mb, 0u);
  ASSERT_TRUE(summary.server);
  EXPECT_EQ(summary.server->eula, "unknown");
  EXPECT_EQ(summary.server->world_name, "world");
  EXPECT_FALSE(summary.server->plugin_count) << "an unidentified folder says nothing of plugins";
  EXPECT_FALSE(summary.server->mod_count);
  EXPECT_EQ(summary.system.release_channel, "Alpha");
}

TEST_F(Snapshot, PluginAndModCountsComeFromTheFoldersIdentificationWhereItKnowsThem) {
  struct Case {
    const char* marker;  // what identifies the folder's software
    std::optional<std::uint64_t> plugins, mods;
  };
  // Every folder below holds two plugin jars and one mod jar, so only the marker differs. With
  // spigot.yml the plugins count as 2 and the mods stay unknown, with .fabric the mods count as 1
  // and the plugins stay unknown: an unset count is not the same as zero.
  const Case cases[] = {
      {"spigot.yml", 2u, std::nullopt},
      {".fabric/", std::nullopt, 1u},
      {nullptr, std::nullopt, std::nullopt},  // not identified: neither is known
  };
  for (const auto& c : cases) {
    ScratchDir folder("counts");
    fs::create_directories(folder.path() / "plugins");
    write_text(folder.path() / "plugins" / "a.jar", "x");
    write_text(folder.path() / "plugins" / "b.jar", "x");
    fs::create_directories(folder.path() / "mods");
    write_text(folder.path() / "mods" / "m.jar", "x");
    if (c.marker) {
      const std::string marker = c.marker;
      // A trailing slash in the table means the marker is a directory, and it is cut off before
      // creation: ".fabric/" becomes ".fabric". Calling back() needs a non-empty marker, which
      // both non-null rows have.
      if (marker.back() == '/') fs::create_directories(folder.path() / marker.substr(0, marker.size() - 1));
      else write_text(folder.path() / marker, "x");
    }
    AppState state(std::nullopt, settings::Settings{}, testing_support::quiet_options());
    *state.lock_open_server() = OpenServer{"srv-4", folder.path(), std::nullopt, std::nullopt};
    const auto summary = cmd::collect_diagnostics_snapshot(state);
    ASSERT_TRUE(summary.server);
    EXPECT_EQ(summary.server->plugin_count, c.plugins) << (c.marker ? c.marker : "none");
    EXPECT_EQ(summary.server->mod_count, c.mods) << (c.marker ? c.marker : "none");
  }
}

}  // namespace
}  // namespace varn::desktop
