/*
 * Drives loading, migrating, importing and saving of the settings file in a real temporary folder,
 * comparing the returned Settings, the bytes on disk and the log lines. Tests plant a file in a
 * Home, call load_settings with its lookup and clock, then look at the settings path and the
 * set-aside path. A file that could not be taken leaves a flag or the name of a copy in the
 * returned Settings, and a later save acts on that flag, so the loaded object must be the one that
 * is saved. The recurring rule is that such a file is kept before anything replaces it.
 */
#include "varn/settings/store.hpp"

#include "test_support.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/file_io.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

namespace varn::settings {
namespace {

namespace fs = std::filesystem;

// This value also appears in the name of a set-aside copy, so kKept below must spell the same
// digits.
constexpr std::int64_t kNowMs = 1700000000123;

// A roaming folder in a temporary place, a fixed clock and the paths derived from them.
class Home {
 public:
  Home() {
    clock.set_unix_ms(kNowMs);
    // The folder path is copied into the lookup, which answers only for APPDATA. Any other name
    // gives nullopt, so the real environment of the machine cannot steer a test towards the user's
    // own settings.
    env = [root = tmp.path()](std::string_view name) -> std::optional<std::string> {
      if (name == "APPDATA") return (root / "roaming").native();
      return std::nullopt;
    };
  }
  fs::path settings() const { return tmp.path() / "roaming" / "VARN" / "settings.json"; }
  fs::path legacy() const { return tmp.path() / "roaming" / "Hollowfern" / "settings.json"; }
  // Built from the constant and not from the clock, so it goes on naming the first copy after a
  // test has moved the clock.
  fs::path set_aside() const {
    return tmp.path() / "roaming" / "VARN" / ("settings.corrupt-" + std::to_string(kNowMs) + ".json");
  }
  static void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The write returns an error that is empty on success. A fatal assertion leaves only this
    // function, so the calling test goes on after a failure here.
    ASSERT_FALSE(platform::write_file_synced(path, text));
  }
  static std::optional<std::string> content(const fs::path& path) {
    // An absent file and an unreadable one both give nullopt, so callers that must tell them apart
    // look at the file system themselves.
    auto r = platform::read_file(path);
    if (!r) return std::nullopt;
    return r.value();
  }
  // "LEVEL target message key=value ..." with the temporary folder written as $DIR.
  std::vector<std::string> events(const log::Capture& capture) const {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
      std::string line = std::string(log::level_name(e.level)) + " " + e.target + " " + e.message;
      for (const auto& f : e.fields) {
        std::string value = f.value;
        // Each pass replaces one occurrence and searches again from the start. It ends because
        // "$DIR" does not contain the temporary path.
        for (auto at = value.find(tmp.path().native()); at != std::string::npos; at = value.find(tmp.path().native()))
          value.replace(at, tmp.path().native().size(), "$DIR");
        line += " " + f.name + "=" + value;
      }
      out.push_back(line);
    }
    return out;
  }

  testing::TempDir tmp;
  platform::ManualClock clock;
  platform::EnvironmentLookup env;
};

// The constants for failed loads end at "error=", and each row appends the reason it expects. The
// literals must match the log text exactly, since whole lines are compared.
const std::string kParseFailed =
    "WARN varn_settings settings file could not be parsed; keeping it and starting fresh "
    "path=$DIR/roaming/VARN/settings.json error=";
const std::string kMigrateFailed =
    "WARN varn_settings settings could not be migrated; keeping the file and starting "
    "fresh path=$DIR/roaming/VARN/settings.json error=";
const std::string kKept =
    "WARN varn_settings kept the unreadable settings file "
    "backup=$DIR/roaming/VARN/settings.corrupt-1700000000123.json";
const std::string kMigrated = "INFO varn_settings migrated settings to the current schema version=2";
const std::string kImported =
    "INFO varn_settings::migrate imported settings from the previous name "
    "from=$DIR/roaming/Hollowfern/settings.json to=$DIR/roaming/VARN/settings.json";

TEST(SettingsLoad, HandlesEveryStartingStateOfTheFile) {
  // What the settings path should hold after loading: nothing, the planted bytes, or the text of
  // the Settings that were returned.
  enum class After { absent, unchanged, rewritten };
  struct Row {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> legacy;
    bool set_aside;
    After after;
    std::vector<std::string> events;
    // Rows that leave this out expect the default heap size, which shows that nothing was taken
    // from their file.
    std::uint32_t heap_mb = 4096;
  };
  const std::string v1 =
      R"({"version": 1, "app": {"defaultHeapMb": 2048}, "servers": [{"id": "srv-1", "directory": "/srv/a",)"
      R"( "name": "A", "addedAtMs": 1, "lastOpenedMs": 2}]})";
  // The rewritten rows are exactly those whose events end with kMigrated. A file that fails to
  // parse, or is already version 2 but has a bad member, is set aside and nothing is written in
  // its place. Versions 0 and 3 are set aside too, but defaults are then written. A number out of
  // range is no failure: -5 for the heap loads as 512 and the file stays untouched.
  const Row rows[] = {
      {"no file", std::nullopt, std::nullopt, false, After::absent, {}},
      {"legacy only", std::nullopt, v1, false, After::rewritten, {kImported, kMigrated}, 2048},
      {"both", R"({"version": 2, "app": {"defaultHeapMb": 1024}})", v1, false, After::unchanged, {}, 1024},
      {"current",
       R"({"version": 2, "app": {"defaultHeapMb": 1024}, "servers": []})",
       std::nullopt,
       false,
       After::unchanged,
       {},
       1024},
      {"empty",
       "",
       std::nullopt,
       true,
       After::absent,
       {kParseFailed + "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
                       "expected '[', '{', or a literal",
        kKept}},
      {"byte-order mark",
       "\xEF\xBB\xBF{\"version\": 2}",
       std::nullopt,
       true,
       After::absent,
       {kParseFailed + "unexpected byte order mark at line 1, column 1", kKept}},
      {"trailing garbage",
       "{\"version\": 2}\n x",
       std::nullopt,
       true,
       After::absent,
       {kParseFailed + "parse error at line 2, column 2: syntax error while parsing value - invalid literal; "
                       "last read: '2}<U+000A> x'; expected end of input",
        kKept}},
      {"version 0",
       R"({"version": 0})",
       std::nullopt,
       true,
       After::rewritten,
       {kMigrateFailed + "settings could not be read as version 0: no migration step for this version", kKept,
        kMigrated}},
      {"version 1",
       R"({"version": 1, "app": {"defaultHeapMb": 1024}})",
       std::nullopt,
       false,
       After::rewritten,
       {kMigrated},
       1024},
      {"version as a string",
       R"({"version": "2", "app": {"defaultHeapMb": 1024}})",
       std::nullopt,
       false,
       After::rewritten,
       {kMigrated},
       1024},
      {"version 3",
       R"({"version": 3})",
       std::nullopt,
       true,
       After::rewritten,
       {kMigrateFailed + "settings are version 3, which is newer than this build understands (2)", kKept, kMigrated}},
      {"top-level array",
       "[1, 2]",
       std::nullopt,
       true,
       After::rewritten,
       {kMigrateFailed + "settings could not be read as version 2: missing field `version`", kKept, kMigrated}},
      {"numbers beyond their settings' range",
       R"({"version": 2, "app": {"defaultHeapMb": -5}, "servers": [{"directory": "/a", "name": "A", "addedAtMs": 1,)"
       R"( "lastOpenedMs": 2, "backup": {"keepAutomatic": -5}}]})",
       std::nullopt,
       false,
       After::unchanged,
       {},
       512},
      {"version 2 with a bad app",
       R"({"version": 2, "app": 7})",
       std::nullopt,
       true,
       After::absent,
       {kMigrateFailed +
            "settings could not be read as version 2: invalid type: integer `7`, expected struct AppSettings",
        kKept}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Home home;
    if (row.file) Home::put(home.settings(), *row.file);
    if (row.legacy) Home::put(home.legacy(), *row.legacy);
    // The capture starts after the files are planted, so it holds what the load itself logs.
    log::Capture capture;
    Settings loaded = load_settings(home.env, home.clock);

    // The whole list is compared, so an additional event fails a row just as a missing one does.
    EXPECT_EQ(home.events(capture), row.events);
    EXPECT_EQ(loaded.version, 2u);
    EXPECT_EQ(loaded.app.default_heap_mb, row.heap_mb);
    if (row.set_aside) {
      // The copy must equal the planted text byte for byte; setting a file aside does not tidy or
      // reformat it.
      EXPECT_EQ(Home::content(home.set_aside()), row.file);
    } else {
      EXPECT_FALSE(fs::exists(home.set_aside()));
    }
    auto now = Home::content(home.settings());
    switch (row.after) {
      case After::absent:
        EXPECT_EQ(now, std::nullopt);
        break;
      case After::unchanged:
        EXPECT_EQ(now, row.file);
        break;
      case After::rewritten:
        // Comparing with the returned value, not a fixed text, also covers what loading filled in,
        // such as defaults.
        EXPECT_EQ(now, settings_file_text(loaded));
        break;
    }
    if (row.legacy) {
      EXPECT_EQ(Home::content(home.legacy()), row.legacy);  // the legacy file stays
    }
  }
}

TEST(SettingsLoad, MigratesVersionOneServersToTheDefaultBackupPolicy) {
  Home home;
  // There is no version member, and the file is still migrated. Neither server has an id, and only
  // the first has a backup object, so the two show a given policy kept and a missing one filled
  // with the default.
  Home::put(home.settings(), R"({"servers": [{"directory": "/a", "name": "A", "addedAtMs": 1, "lastOpenedMs": 2,
                                 "backup": {"interval": "daily"}}, {"directory": "/b", "name": "B", "addedAtMs": 3,
                                 "lastOpenedMs": 4}]})");
  Settings loaded = load_settings(home.env, home.clock);
  ASSERT_EQ(loaded.servers.size(), 2u);
  EXPECT_EQ(loaded.servers[0].backup.interval, BackupInterval::daily);
  EXPECT_EQ(loaded.servers[1].backup, BackupPolicy{});
  // The fresh identifiers made in memory reach the file with the rewrite.
  Settings again = read_settings_file(home.settings(), home.clock);
  // A server without an id gets a new one when it is read, so equal ids here mean that the file
  // already held the one made by the load.
  EXPECT_EQ(again.servers[1].id, loaded.servers[1].id);
}

TEST(SettingsLoad, NeverReplacesAFileThatCouldNotBeSetAside) {
  Home home;
  const std::string newer = R"({"version": 3, "app": {"defaultHeapMb": 1}})";
  Home::put(home.settings(), newer);
  fs::create_directories(home.set_aside() / "occupied");  // the rename target is a folder: the rename fails
  log::Capture capture;
  Settings loaded = load_settings(home.env, home.clock);
  EXPECT_EQ(loaded, Settings{});
  EXPECT_EQ(Home::content(home.settings()), newer);
  // Only the migration failure is logged. Neither the "kept" line nor the "migrated" line may
  // follow, because nothing was renamed or written.
  EXPECT_EQ(home.events(capture),
            std::vector<std::string>{kMigrateFailed +
                                     "settings are version 3, which is newer than this build understands (2)"});
  EXPECT_TRUE(loaded.unreadable_file_in_place);

  // A later save must not overwrite that only copy while it still cannot be set aside...
  loaded.app.default_heap_mb = 2048;
  // The save tries once more to set the file aside, meets the same folder and gives up before
  // writing.
  auto refused = save_settings(loaded, home.env, home.clock);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), platform::IoErrorKind::other);
  // Only the start of the message is compared, since the rest is the reason for the failed rename.
  EXPECT_EQ(refused->message().rfind("the unreadable settings file could not be set aside: ", 0), 0u);
  EXPECT_EQ(Home::content(home.settings()), newer);

  // ...and saves once it can be: the old file kept aside, the new one written, and saving
  // again leaves the (now readable) file where it is.
  fs::remove_all(home.set_aside());
  // The recording form also updates the Settings it is given: the flag is cleared once the file
  // has been set aside. Without that, the next save would treat the file just written as the
  // unreadable one.
  EXPECT_FALSE(save_settings_recording(loaded, home.env, home.clock));
  EXPECT_EQ(Home::content(home.set_aside()), newer);
  EXPECT_EQ(read_settings_file(home.settings(), home.clock), loaded);
  // One millisecond later, a copy made now would carry another name, so the one ending in 123 must
  // still hold the newer file's text.
  home.clock.set_unix_ms(kNowMs + 1);
  EXPECT_FALSE(save_settings_recording(loaded, home.env, home.clock));
  EXPECT_EQ(Home::content(home.set_aside()), newer);
  EXPECT_EQ(read_settings_file(home.settings(), home.clock), loaded);
}

TEST(SettingsLoad, DoesNothingWithoutASettingsLocation) {
  log::Capture capture;
  platform::ManualClock clock;
  // A lookup that knows no names leaves no place for the file. Loading then gives defaults
  // silently, while saving reports an error, because there the user's change would be lost.
  Settings loaded = load_settings([](std::string_view) { return std::optional<std::string>(); }, clock);
  EXPECT_EQ(loaded, Settings{});
  EXPECT_TRUE(capture.events().empty());
  auto error = save_settings(loaded, [](std::string_view) { return std::optional<std::string>(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "no settings location on this platform");
  EXPECT_EQ(error->kind(), platform::IoErrorKind::other);
}

TEST(SettingsLoad, ReportsAnUnreadableFileAndLeavesItInPlace) {
  Home home;
  fs::create_directories(home.settings());  // a folder where the file should be
  log::Capture capture;
  EXPECT_EQ(load_settings(home.env, home.clock), Settings{});
  // Error 21 is EISDIR on Linux. An unreadable file is logged but not renamed during the load,
  // unlike a file that was read and could not be parsed.
  EXPECT_EQ(home.events(capture), std::vector<std::string>{"WARN varn_settings could not read settings "
                                                           "path=$DIR/roaming/VARN/settings.json "
                                                           "error=Is a directory (os error 21)"});
  EXPECT_TRUE(fs::is_directory(home.settings()));
}

// A file that exists but cannot be read is the user's only copy of their settings: the first
// save sets it aside first, or refuses, and never writes defaults over it.
TEST(SettingsLoad, AFileThatCannotBeReadSurvivesTheFirstSave) {
  const std::string original = R"({"version": 2, "app": {"defaultHeapMb": 1234}, "servers": []})";
  struct Case {
    const char* what;
    // Each case builds its own obstacle in a fresh Home, since pipes, links and oversized files
    // cannot be given as a simple text.
    std::function<void(const Home&)> plant;
    std::string read_error;
    bool set_aside;  // the save sets the file aside; otherwise it is refused
  };
  // Spaces after a JSON value are allowed, so the oversized files are unreadable for their length
  // alone. Opening a pipe for reading waits for a writer, and /dev/zero never ends, so the loader
  // has to look at the kind of file before it reads.
  const Case cases[] = {
      {"a named pipe",
       [](const Home& h) {
         fs::create_directories(h.settings().parent_path());
         ASSERT_EQ(::mkfifo(h.settings().c_str(), 0600), 0);
       },
       "not a regular file (a named pipe)", true},
      {"a link to an endless device",
       [](const Home& h) {
         fs::create_directories(h.settings().parent_path());
         fs::create_symlink("/dev/zero", h.settings());
       },
       "not a regular file (a device)", true},
      {"a file beyond the size cap",
       [&](const Home& h) { Home::put(h.settings(), original + std::string(kMaxSettingsFileBytes, ' ')); },
       "larger than the limit of 4 MiB", true},
      {"a file beyond the cap whose set-aside name is taken by a folder",
       [&](const Home& h) {
         Home::put(h.settings(), original + std::string(kMaxSettingsFileBytes, ' '));
         // A folder that is not empty cannot be replaced by a rename, so this case forces the
         // refusal.
         fs::create_directories(h.set_aside() / "occupied");
       },
       "larger than the limit of 4 MiB", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    c.plant(home);
    struct stat before {};
    // lstat looks at the link itself, where stat would describe /dev/zero and the comparison below
    // would be about the wrong object.
    ASSERT_EQ(::lstat(home.settings().c_str(), &before), 0);
    // Only a regular file is read here: the test must not hang on the pipe either.
    const auto bytes_before = S_ISREG(before.st_mode) ? Home::content(home.settings()) : std::nullopt;
    log::Capture capture;
    Settings loaded = load_settings(home.env, home.clock);
    EXPECT_EQ(home.events(capture), std::vector<std::string>{"WARN varn_settings could not read settings "
                                                             "path=$DIR/roaming/VARN/settings.json error=" +
                                                             c.read_error});
    EXPECT_TRUE(loaded.unreadable_file_in_place);
    // A changed value lets the test tell the saved file from the original and from defaults.
    loaded.app.default_heap_mb = 2048;
    auto saved = save_settings_recording(loaded, home.env, home.clock);
    // Whatever happened, the original is still there as it was: in place or set aside.
    const fs::path kept = c.set_aside ? home.set_aside() : home.settings();
    struct stat after {};
    ASSERT_EQ(::lstat(kept.c_str(), &after), 0);
    // The same inode number shows that the original was renamed, not copied. For a pipe or a link
    // this is the only sensible check, as there are no bytes to compare.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(Home::content(kept), bytes_before);
    }
    if (c.set_aside) {
      // The returned error is empty on success, so a false value here means the save went through.
      ASSERT_FALSE(saved) << saved->message();
      EXPECT_EQ(loaded.set_aside_copy, home.set_aside());
      EXPECT_FALSE(loaded.unreadable_file_in_place);
      EXPECT_EQ(read_settings_file(home.settings(), home.clock).app.default_heap_mb, 2048u);
    } else {
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->message().rfind("the unreadable settings file could not be set aside: ", 0), 0u);
      EXPECT_EQ(loaded.set_aside_copy, std::nullopt);
      // After a refused save the flag stays set, so the next attempt again tries to set the file
      // aside before it writes.
      EXPECT_TRUE(loaded.unreadable_file_in_place);
    }
  }
}

// The user mends the file while VARN runs (its owner, its size): it still holds settings this
// run never loaded, so the first save keeps it aside and names the copy, whatever it reads like.
TEST(SettingsLoad, AFileUnreadableAtLoadIsSetAsideBeforeTheFirstSaveEvenOnceReadable) {
  // Valid current settings with one server, so that the copy and the newly written file can be
  // told apart by their server lists.
  const std::string mended =
      R"({"version": 2, "servers": [{"id": "s1", "directory": "/srv/a", "name": "A", "addedAtMs": 1,)"
      R"( "lastOpenedMs": 2}]})";
  struct Case {
    const char* what;
    std::function<void(const Home&)> plant;
  };
  const Case cases[] = {
      {"a file beyond the size cap",
       [&](const Home& h) { Home::put(h.settings(), mended + std::string(kMaxSettingsFileBytes, ' ')); }},
      {"a named pipe",
       [](const Home& h) {
         fs::create_directories(h.settings().parent_path());
         ASSERT_EQ(::mkfifo(h.settings().c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    c.plant(home);
    Settings loaded = load_settings(home.env, home.clock);
    ASSERT_TRUE(loaded.unreadable_file_in_place);
    // The obstacle is removed first: with the pipe still there, the text would be written into the
    // pipe and not into a regular file.
    fs::remove(home.settings());
    Home::put(home.settings(), mended);  // readable now, and holding a server list
    loaded.app.default_heap_mb = 2048;
    auto saved = save_settings_recording(loaded, home.env, home.clock);
    ASSERT_FALSE(saved) << saved->message();
    // The decision rests on the flag from the load and not on a new look at the file, which would
    // read well by now.
    EXPECT_EQ(Home::content(home.set_aside()), mended);
    EXPECT_EQ(loaded.set_aside_copy, home.set_aside());
    EXPECT_FALSE(loaded.unreadable_file_in_place);
    Settings written = read_settings_file(home.settings(), home.clock);
    EXPECT_EQ(written.app.default_heap_mb, 2048u);
    // The mended server list is not merged into the saved settings; it survives only in the copy
    // that set_aside_copy names.
    EXPECT_TRUE(written.servers.empty());
  }
}

// Permission denied needs a reader that is not root: the load and the save run in a child
// that drops to the unprivileged user (when the test runs as root) or reads a mode-000 file.
TEST(SettingsLoad, AFileThatIsNotReadableByTheUserIsNeverReplacedByDefaults) {
  Home home;
  const std::string original = R"({"version": 2, "app": {"defaultHeapMb": 1234}, "servers": []})";
  Home::put(home.settings(), original);
  // The walk goes from the settings folder up to and including the temporary folder. The
  // unprivileged child needs search permission on each of them, or it would fail before reaching
  // the file.
  for (fs::path p = home.settings().parent_path(); p != home.tmp.path().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms(0755));
  ASSERT_EQ(::chmod(home.settings().c_str(), 0), 0);
  const fs::path folder = home.settings().parent_path();
  // Renaming needs write permission on the folder and not on the file, so mode 0555 is what blocks
  // the set-aside.
  fs::permissions(folder, fs::perms(0555));  // the child may not rename the file aside
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped first, since a process that has given up root may no longer change it.
    // The exit codes tell the failures apart: 10 for dropping rights, 11 for a missing flag, 12
    // for a save that was not refused as expected. The child leaves through _exit so that it does
    // not run the parent's cleanup, which would remove the shared temporary folder.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    Settings loaded = load_settings(home.env, home.clock);
    if (!loaded.unreadable_file_in_place) ::_exit(11);
    loaded.app.default_heap_mb = 2048;
    auto saved = save_settings_recording(loaded, home.env, home.clock);
    // The folder is not the child's to rename in, so the file cannot be set aside: refused.
    ::_exit(saved && saved->message().rfind("the unreadable settings file could not be set aside: ", 0) == 0 ? 0 : 12);
  }
  int status = 0;
  // The parent waits before it restores the permissions; doing so earlier would let the child read
  // or rename the file.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Permissions come back so that the content can be read here and the temporary folder can be
  // removed afterwards.
  fs::permissions(folder, fs::perms(0755));
  ASSERT_EQ(::chmod(home.settings().c_str(), 0600), 0);
  EXPECT_EQ(Home::content(home.settings()), original);
}

TEST(SettingsLoad, NamesTheCopyItSetAside) {
  Home home;
  // This file can be read but not parsed, so the load itself sets it aside and the flag stays
  // clear. With an unreadable file it is the save that does so.
  Home::put(home.settings(), "{not json");
  Settings loaded = load_settings(home.env, home.clock);
  EXPECT_EQ(loaded.set_aside_copy, home.set_aside());
  EXPECT_FALSE(loaded.unreadable_file_in_place);
  EXPECT_EQ(Home::content(home.set_aside()), "{not json");
  // A second Home with no file at all shows that the name is filled in only when a copy was made.
  Home fine;
  EXPECT_EQ(load_settings(fine.env, fine.clock).set_aside_copy, std::nullopt);
}

// No save writes a file that the next start would refuse to read: settings whose indented text
// would pass the cap are written without indentation, and only when that too would pass it is
// the save refused and the file on disk left as it was.
TEST(SettingsSave, WritesAFileUpToTheSizeLoadingReadsIndentedOrNotAndNoLonger) {
  // A distinct older file is saved first in each case, so that a refused save can be shown to have
  // left it alone.
  Settings previous;
  previous.app.default_heap_mb = 1024;
  Settings s;
  // The reference stays valid because nothing is added to the vector afterwards; each case changes
  // the name through it.
  ServerEntry& entry = s.servers.emplace_back();
  entry.directory = "/srv/a";
  // The sizes are taken while the name is empty. Each 'n' adds one byte in either form, so the cap
  // minus that size is the name length that fills the file exactly. The compact room is the larger
  // one, as that text has no indentation.
  const std::size_t indented_room = kMaxSettingsFileBytes - settings_file_text(s).size();
  const std::size_t compact_room = kMaxSettingsFileBytes - json::dump_compact(settings_to_json(s)).size();

  struct Case {
    const char* what;
    std::size_t name_bytes;
    bool indented;  // else compact
    bool written;
  };
  // One byte past the indented limit switches to the compact form and still saves. One byte past
  // the compact limit is refused, as no shorter form is left.
  const Case cases[] = {
      {"indented, at the cap", indented_room, true, true},
      {"indented one past the cap", indented_room + 1, false, true},
      {"without indentation, at the cap", compact_room, false, true},
      {"without indentation, one past the cap", compact_room + 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    ASSERT_FALSE(save_settings(previous, home.env, home.clock));
    const std::string previous_text = *Home::content(home.settings());
    entry.name = std::string(c.name_bytes, 'n');
    // The check that callers can make beforehand must agree with what the save then does.
    EXPECT_EQ(settings_file_fits(s), c.written);
    auto saved = save_settings(s, home.env, home.clock);
    // No temporary file may remain, whether the save succeeded or was refused.
    EXPECT_FALSE(fs::exists(home.settings().parent_path() / "settings.json.tmp"));
    if (!c.written) {
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->kind(), platform::IoErrorKind::too_large);
      EXPECT_EQ(saved->message(), "the settings would be larger than the 4 MB that VARN reads back");
      EXPECT_EQ(Home::content(home.settings()), previous_text);
      // The older file is also loaded again, not just compared, to show that the next start still
      // works.
      EXPECT_EQ(load_settings(home.env, home.clock).app.default_heap_mb, 1024u);
      continue;
    }
    ASSERT_FALSE(saved) << saved->message();
    const std::string text = *Home::content(home.settings());
    EXPECT_EQ(text, c.indented ? settings_file_text(s) : json::dump_compact(settings_to_json(s)));
    EXPECT_LE(text.size(), kMaxSettingsFileBytes);
    // Loading the result proves the cap is the same on both sides: a file of exactly that size is
    // still read.
    Settings loaded = load_settings(home.env, home.clock);
    EXPECT_FALSE(loaded.unreadable_file_in_place);
    ASSERT_EQ(loaded.servers.size(), 1u);
    EXPECT_EQ(loaded.servers[0].name.size(), c.name_bytes);
  }
}

// A hand-written file within the cap whose settings, written out with every field, would pass
// it is not taken: no change of it could be saved. It stays in place as a file too large to
// read, and the first save sets it aside.
TEST(SettingsLoad, AFileWhoseSettingsWouldNotSaveWithinTheCapIsLeftInPlaceUnread) {
  Home home;
  // A hundred servers given by their required fields alone, and one whose name fills the file.
  std::string text = R"({"version":2,"servers":[)";
  // Each of these entries leaves out members that a save would write, so the hundred of them make
  // the written form longer than this text.
  for (int i = 0; i < 100; ++i) text += R"({"directory":"/s","name":"s","addedAtMs":1,"lastOpenedMs":1},)";
  const std::string last_before = R"({"directory":"/s","name":")",
                    last_after = R"(","addedAtMs":1,"lastOpenedMs":1}]})";
  // The padding is the cap less the text so far and the two pieces around the name. The file is
  // then exactly at the limit and passes the size check, so only the check on its written form can
  // turn it away.
  text += last_before + std::string(kMaxSettingsFileBytes - text.size() - last_before.size() - last_after.size(), 'n') +
          last_after;
  ASSERT_EQ(text.size(), kMaxSettingsFileBytes);
  Home::put(home.settings(), text);

  log::Capture capture;
  Settings loaded = load_settings(home.env, home.clock);
  // The settings parse well, yet none of them are used: showing servers whose changes could not be
  // saved would mislead the user.
  EXPECT_TRUE(loaded.servers.empty());
  EXPECT_TRUE(loaded.unreadable_file_in_place);
  EXPECT_EQ(home.events(capture),
            (std::vector<std::string>{"WARN varn_settings could not read settings path=$DIR/roaming/VARN/settings.json "
                                      "error=the settings would be larger than the 4 MB that VARN reads back"}));
  EXPECT_EQ(Home::content(home.settings()), text);

  // The loaded value holds defaults, which fit easily, so the save succeeds once the large file
  // has been set aside.
  ASSERT_FALSE(save_settings_recording(loaded, home.env, home.clock));
  EXPECT_EQ(Home::content(home.set_aside()), text);
  EXPECT_EQ(loaded.set_aside_copy, home.set_aside());
}

// The settings folder is the user's own: a link there is kept and the file it names written.
TEST(SettingsSave, WritesTheFileALinkNamesAndKeepsTheLink) {
  struct Case {
    const char* what;
    std::string link;     // what settings.json points at, relative to the settings folder
    std::string written;  // the file that must hold the settings, relative to the temporary folder
    bool hop;             // through a second link
  };
  // The links are relative to roaming/VARN, so two steps up lead to the temporary folder. The
  // dangling case names a file that does not exist yet in a folder that does, and the save must
  // create it there.
  const Case cases[] = {
      {"a relative link", "../../dotfiles/varn.json", "dotfiles/varn.json", false},
      {"a dangling link", "../../dotfiles/new.json", "dotfiles/new.json", false},
      {"a chain of two links", "hop.json", "dotfiles/varn.json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    const fs::path folder = home.settings().parent_path();
    fs::create_directories(folder);
    fs::create_directories(home.tmp.path() / "dotfiles");
    Home::put(home.tmp.path() / "dotfiles" / "varn.json", R"({"version": 2})");
    if (c.hop) fs::create_symlink("../../dotfiles/varn.json", folder / "hop.json");
    fs::create_symlink(c.link, home.settings());
    Settings s;
    s.app.default_heap_mb = 3333;
    // Renaming a new file onto settings.json would replace the link with a regular file, so the
    // save has to find the final target first.
    ASSERT_FALSE(save_settings(s, home.env, home.clock));
    EXPECT_TRUE(fs::is_symlink(home.settings()));
    // The text of the link is compared as well, since a link recreated with an absolute path would
    // still lead to the right file.
    EXPECT_EQ(fs::read_symlink(home.settings()), c.link);
    EXPECT_EQ(Home::content(home.tmp.path() / c.written), settings_file_text(s));
    EXPECT_EQ(read_settings_file(home.settings(), home.clock), s);
    // The temporary name is checked beside the target, for example dotfiles/varn.json.tmp.
    EXPECT_FALSE(fs::exists(fs::path(home.tmp.path() / c.written).replace_extension("json.tmp")));
  }
}

TEST(SettingsImport, ReportsAFolderThatCannotBeCreated) {
  Home home;
  Home::put(home.legacy(), R"({"version": 1})");
  // An ordinary file named blocker stands where the path needs a folder, so creating the folders
  // below it fails even for root.
  Home::put(home.tmp.path() / "roaming" / "blocker", "");
  const fs::path settings = home.tmp.path() / "roaming" / "blocker" / "VARN" / "settings.json";
  log::Capture capture;
  // The import is called directly because the blocked path could not come from the Home's lookup.
  // It returns normally and reports the failure only in the log.
  import_legacy_settings(settings, home.legacy());
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "could not create the settings directory");
  EXPECT_EQ(capture.events()[0].target, "varn_settings::migrate");
  EXPECT_FALSE(fs::exists(settings));
  // A legacy path that is a folder is not imported.
  log::Capture quiet;
  fs::create_directories(home.tmp.path() / "legacy-folder");
  // Here nothing is logged either: a folder at the legacy path is treated as having nothing to
  // import.
  import_legacy_settings(home.settings(), home.tmp.path() / "legacy-folder");
  EXPECT_FALSE(fs::exists(home.settings()));
  EXPECT_TRUE(quiet.events().empty());
}

TEST(SettingsSave, WritesTheWholeFileAndCreatesItsFolder) {
  Home home;
  Settings s;
  s.app.first_run_completed = true;
  // The VARN folder does not exist at this point, so the save has to create it.
  EXPECT_FALSE(save_settings(s, home.env));
  EXPECT_EQ(Home::content(home.settings()), settings_file_text(s));
  EXPECT_FALSE(fs::exists(home.settings().parent_path() / "settings.json.tmp"));
  EXPECT_EQ(read_settings_file(home.settings(), home.clock), s);
}

TEST(SettingsSave, KeepsThePreviousFileWhenAPathIsNotUtf8) {
  Home home;
  Settings before;
  ASSERT_FALSE(save_settings(before, home.env));
  Settings bad;
  // On its own the byte E9 is not valid UTF-8. Replacing it, as display names do, would store a
  // path to some other folder, so the save reports an error instead.
  bad.app.servers_dir = std::string("/srv/caf\xE9");
  auto error = save_settings(bad, home.env);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), platform::IoErrorKind::invalid_data);
  EXPECT_EQ(error->message(), "path contains invalid UTF-8 characters");
  // The failure comes before anything on disk changes: the previous file is intact and no
  // temporary file was begun.
  EXPECT_EQ(Home::content(home.settings()), settings_file_text(before));
  EXPECT_FALSE(fs::exists(home.settings().parent_path() / "settings.json.tmp"));
}

TEST(SettingsSave, AProcessKilledBetweenWriteAndRenameLeavesThePreviousFileReadable) {
  Home home;
  Settings before;
  // The two heap sizes differ, so the file read at the end shows which of the two writes took
  // effect.
  before.app.default_heap_mb = 1111;
  ASSERT_FALSE(write_settings_file(before, home.settings()));
  Settings after;
  after.app.default_heap_mb = 2222;

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The callback runs after the temporary file is written and before the rename. SIGKILL cannot
    // be caught, so no cleanup runs, much as in a sudden crash.
    write_settings_file(after, home.settings(), [] { ::kill(::getpid(), SIGKILL); });
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checks that the child died by the signal. A normal exit would mean the callback never ran and
  // the rest proved nothing.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(read_settings_file(home.settings(), home.clock), before);
  // The new text was complete on disk; only the rename was missing.
  EXPECT_EQ(Home::content(home.settings().parent_path() / "settings.json.tmp"), settings_file_text(after));
  // The next save replaces the leftover temporary file.
  ASSERT_FALSE(write_settings_file(after, home.settings()));
  EXPECT_EQ(read_settings_file(home.settings(), home.clock), after);
}

TEST(SettingsMigration, NamesTheVersionItCouldNotRead) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The rows expecting "ok" are those where no error is raised; -1 and 2.0 are among them, so a
  // version that is not a plain unsigned integer is not refused. In the row with version 1 and a
  // bad app the message says version 2, because the value has already been migrated when it is
  // read.
  const Case cases[] = {
      {R"({"version": 7})", "settings are version 7, which is newer than this build understands (2)"},
      {R"({"version": 0})", "settings could not be read as version 0: no migration step for this version"},
      {"5", "settings could not be read as version 2: missing field `version`"},
      {R"({"version": -1})", "ok"},
      {R"({"version": 2.0})", "ok"},
      {R"({"version": 1, "app": 5})",
       "settings could not be read as version 2: invalid type: integer `5`, expected struct AppSettings"},
      {R"({"version": 2})", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::message_of([&] { migrate_settings_value(json::parse(c.json)); }), c.message) << c.json;
  }
  try {
    migrate_settings_value(json::parse(R"({"version": 9})"));
  } catch (const SettingsError& e) {
    // Besides its text the error carries the kind and both version numbers, so callers can tell a
    // newer file from a damaged one without parsing the message.
    EXPECT_EQ(e.kind(), SettingsError::Kind::newer);
    EXPECT_EQ(e.version(), 9u);
    EXPECT_EQ(e.supported(), 2u);
  }
}

}  // namespace
}  // namespace varn::settings
