/*
 * Checks how settings records turn into JSON text and back: the exact text written, what reading
 * tolerates, and the message given for each fault. Reads run parse and then one of the deserialize
 * functions; writes go through settings_file_text or a compact dump of a single record. Faults are
 * mostly held in tables of JSON and expected message, compared through message_of, which gives
 * "ok" when the call succeeds. Reading fills in defaults, accepts positional arrays and clamps
 * whole numbers, but refuses values of the wrong kind. The last test covers the ids given to
 * servers, using a manual clock.
 */
#include "varn/settings/records.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace varn::settings {
namespace {

using json::parse;
using testing::message_of;

// Binary mode keeps line endings as they are on disk, which a byte comparison needs. A file that
// can't be opened gives an empty string, so the comparison fails on content and not with an open
// error.
std::string read_golden(const char* name) {
  std::ifstream in(std::string(VARN_SETTINGS_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SettingsFile, DefaultSettingsAreWrittenByteForByteAsTheGoldenFile) {
  // Member order, indentation and the end of the text all count here, so a new or reordered
  // setting also needs a new golden file.
  EXPECT_EQ(settings_file_text(Settings{}), read_golden("default-settings.json"));
}

// Values such as a heap of 2048 against the default 4096 are chosen to differ from the defaults: a
// member lost in writing or reading would come back as its default and break the final equality.
TEST(SettingsFile, ReadsEveryFieldBackAsWritten) {
  Settings s;
  s.app.default_heap_mb = 2048;
  s.app.servers_dir = "/home/ann/Servers ü";
  s.app.channel = UpdateChannel::internal;
  s.app.notifications.backup_failed = false;
  s.app.first_run_completed = true;
  ServerEntry e;
  e.id = "srv-1";
  // The quotes must be escaped when written and restored when read, as must the ü above survive as
  // UTF-8.
  e.directory = "/srv/a \"quoted\"";
  e.name = "A";
  e.heap_mb = 512;
  e.java_path = "/usr/bin/java";
  // The empty argument has to survive as an element of its own and not be skipped.
  e.extra_jvm_args = {"-XX:+UseG1GC", ""};
  // The warning minutes 5, 5, 1 must come back with the repeat and in this order, so they may be
  // neither sorted nor made unique.
  e.schedules.push_back(ScheduledTask{
      "t1", "nightly", true, Trigger{Trigger::Daily{4, 0}}, Action{Action::Backup{"night"}}, {5, 5, 1}, 99});
  // A count of 100 is the top of the allowed range, so reading leaves it unchanged; 101 would come
  // back as 100 and fail the comparison.
  e.backup = {BackupInterval::every_twelve_hours, 100, 1234};
  // These are the largest 32-bit and 64-bit unsigned values. A detour through a double would round
  // the second one, so it also shows that integers stay exact.
  e.last_run = RunRecord{4294967295u, 18446744073709551615ull, "/opt/java/bin/java"};
  e.added_at_ms = 1;
  e.last_opened_ms = 2;
  s.servers.push_back(e);
  std::string text = settings_file_text(s);
  // deserialize_settings refuses a document without a version, so this passes only if the writer
  // put one in.
  EXPECT_EQ(deserialize_settings(parse(text)), s);
}

TEST(SettingsFile, WritesEveryEntryMemberInDeclaredOrderWithNullForAbsentValues) {
  // The members come in a different order from the one written below, and an unknown one is among
  // them: order does not matter on reading, and the unknown member is ignored and not written
  // back.
  ServerEntry e = deserialize_server_entry(
      parse(R"({"lastOpenedMs": 2, "addedAtMs": 1, "name": "A", "directory": "/srv/a", "unknown": true})"));
  // An entry without an id is given a new one on reading.
  EXPECT_TRUE(e.id.starts_with("srv-")) << e.id;
  EXPECT_EQ(e.heap_mb, std::nullopt);
  EXPECT_EQ(e.java_path, std::nullopt);
  EXPECT_TRUE(e.extra_jvm_args.empty());
  EXPECT_TRUE(e.schedules.empty());
  EXPECT_EQ(e.backup, (BackupPolicy{BackupInterval::off, 10, std::nullopt}));
  EXPECT_EQ(e.last_run, std::nullopt);
  // The generated id changes from run to run, so a fixed one replaces it before the exact text is
  // compared.
  e.id = "srv-x";
  EXPECT_EQ(json::dump_compact(server_entry_to_json(e)),
            R"({"id":"srv-x","directory":"/srv/a","name":"A","heapMb":null,"javaPath":null,"extraJvmArgs":[],)"
            R"("schedules":[],"backup":{"interval":"off","keepAutomatic":10,"lastAutomaticMs":null},)"
            R"("lastRun":null,"addedAtMs":1,"lastOpenedMs":2})");
}

TEST(SettingsFile, RefusesToWriteAPathThatIsNotUtf8AndLeavesOutOnlyTheServerThatHasOne) {
  Settings s;
  // The byte E9 opens a three-byte sequence in UTF-8, but nothing follows it, so the path has no
  // valid JSON text. An application setting can't be left out the way a server can, and the whole
  // write fails.
  s.app.servers_dir = std::filesystem::path(std::string("/srv/caf\xE9"));
  EXPECT_EQ(message_of([&] { settings_file_text(s); }), "path contains invalid UTF-8 characters");
  // The first pass puts the bad byte in the server's directory, the second in the Java path of its
  // last run; either is enough to leave the server out.
  for (bool in_run_record : {false, true}) {
    Settings t;
    ServerEntry good, bad;
    good.id = "srv-good";
    good.directory = "/srv/good";
    bad.id = "srv-bad";
    bad.directory = in_run_record ? std::string("/srv/bad") : std::string("/x\xFF");
    if (in_run_record) bad.last_run = RunRecord{7, 1, std::string("/opt/j\xFF/java")};
    // The bad server stands first, so leaving it out must not end the writing of those after it.
    t.servers = {bad, good};
    Settings back = deserialize_settings(json::parse(settings_file_text(t)));
    ASSERT_EQ(back.servers.size(), 1u) << in_run_record;
    EXPECT_EQ(back.servers[0].id, "srv-good");
    EXPECT_EQ(t.servers.size(), 2u) << "the settings in memory keep it";
  }
}

TEST(AppSettingsRead, AppliesDefaultsArrayFormsAndEnumForms) {
  // An empty object gives the defaults, so a setting missing from an older file is not a fault.
  AppSettings empty = deserialize_app_settings(parse("{}"));
  EXPECT_EQ(empty, AppSettings{});
  EXPECT_EQ(empty.default_heap_mb, 4096u);
  EXPECT_EQ(empty.channel, UpdateChannel::alpha);

  NotificationSettings partial = deserialize_notification_settings(parse(R"({"backupFailed": false})"));
  EXPECT_EQ(partial, (NotificationSettings{true, true, false, true}));
  // Array values are taken by position and missing trailing ones get their defaults: a single
  // false turns off only the first notification.
  EXPECT_EQ(deserialize_notification_settings(parse("[false]")), (NotificationSettings{false, true, true, true}));
  EXPECT_EQ(deserialize_notification_settings(parse("[]")), NotificationSettings{});

  // Two values are enough for this array form, since the rest have defaults. One is not: the table
  // of faults below has [2048] refused, because the second value, the servers folder, must be
  // present even if null.
  AppSettings pair = deserialize_app_settings(parse("[2048, null]"));
  EXPECT_EQ(pair.default_heap_mb, 2048u);
  EXPECT_EQ(pair.servers_dir, std::nullopt);
  EXPECT_TRUE(pair.check_for_updates);
  // An enum value may also be written as an object with the name as its single key and null as its
  // content.
  EXPECT_EQ(deserialize_app_settings(parse(R"({"channel": {"beta": null}})")).channel, UpdateChannel::beta);
  EXPECT_EQ(deserialize_app_settings(parse(R"({"defaultHeapMb": 4294967295})")).default_heap_mb, 4294967295u);
  EXPECT_EQ(deserialize_app_settings(parse(R"({"serversDir": "/s"})")).servers_dir, std::filesystem::path("/s"));
  EXPECT_EQ(json::dump_compact(serialize_notification_settings(partial)),
            R"({"serverCrashed":true,"backupFinished":true,"backupFailed":false,"updateAvailable":true})");
}

// These call deserialize_settings directly, so a missing version is a fault. On the store's path,
// migrate_settings_value first takes such a document as version 1 and adds the member.
TEST(SettingsRead, ReportsTheApplicationSettingsFaultsWithTheirMessages) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The length in a message is the position where reading stopped, not the number of values given:
  // [] reports 1 because position 0 has a default and position 1 does not. Null is not the same as
  // absent, so a null checkForUpdates is refused though a missing one is fine. Enum names are
  // case-sensitive, and 4096.0 is refused for a whole number despite having no fraction.
  const Case cases[] = {
      {R"({})", "missing field `version`"},
      {R"({"version": 2, "app": 5})", "invalid type: integer `5`, expected struct AppSettings"},
      {R"({"version": 2, "app": null})", "invalid type: null, expected struct AppSettings"},
      {R"({"version": 2, "app": {"notifications": "x"}})",
       R"(invalid type: string "x", expected struct NotificationSettings)"},
      {R"({"version": 2, "app": [2048]})", "invalid length 1, expected struct AppSettings with 7 elements"},
      {R"({"version": 2, "app": []})", "invalid length 1, expected struct AppSettings with 7 elements"},
      {R"({"version": 2, "app": [1, null, true, "alpha", [], false, false, 8]})",
       "invalid length 8, expected fewer elements in array"},
      {R"({"version": 2, "app": {"notifications": [true, true, true, true, true]}})",
       "invalid length 5, expected fewer elements in array"},
      {R"({"version": 2, "app": {"checkForUpdates": null}})", "invalid type: null, expected a boolean"},
      {R"({"version": 2, "app": {"firstRunCompleted": 1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"version": 2, "app": {"notifications": {"serverCrashed": "no"}}})",
       R"(invalid type: string "no", expected a boolean)"},
      {R"({"version": 2, "app": {"defaultHeapMb": 4096.0}})", "invalid type: floating point `4096.0`, expected u32"},
      {R"({"version": 2, "app": {"defaultHeapMb": "4096"}})", R"(invalid type: string "4096", expected u32)"},
      {R"({"version": 2, "app": {"serversDir": 3}})", "invalid type: integer `3`, expected path string"},
      {R"({"version": 2, "app": {"channel": "Beta"}})",
       "unknown variant `Beta`, expected one of `stable`, `beta`, `alpha`, `internal`"},
      {R"({"version": 2, "app": {"channel": {}}})", "invalid value: map, expected map with a single key"},
      {R"({"version": 2, "app": {"channel": {"beta": 1}}})", "invalid type: integer `1`, expected unit"},
      {R"({"version": 2, "app": {"channel": 1}})", "invalid type: integer `1`, expected string or map"},
      {R"({"version": 2, "servers": {}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { deserialize_settings(parse(c.json)); }), c.message) << c.json;
  }
}

TEST(ServerEntryRead, ReportsEachFaultWithItsMessage) {
  // A sound entry body, to which each case adds or replaces one member.
  const std::string base = R"("directory": "/srv/a", "name": "A", "addedAtMs": 1, "lastOpenedMs": 2)";
  // The JSON is an owned string because most rows are joined from the shared base at run time.
  struct Case {
    std::string json;
    const char* message;
  };
  // Rows that repeat a member of the base, such as name, count on the later one winning: "A"
  // followed by null is reported as null. An empty object names directory, not id, since a missing
  // id is generated. For backup, [] and ["daily"] both report length 2, as the first two positions
  // have defaults and the third has none.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct ServerEntry"},
      {"{}", "missing field `directory`"},
      {R"({"directory": "/a", "name": "A", "lastOpenedMs": 2})", "missing field `addedAtMs`"},
      {"{" + base + R"(, "id": 7})", "invalid type: integer `7`, expected a string"},
      {"{" + base + R"(, "name": null})", "invalid type: null, expected a string"},
      {R"({"directory": null, "name": "A", "addedAtMs": 1, "lastOpenedMs": 2})",
       "invalid type: null, expected path string"},
      {"{" + base + R"(, "javaPath": false})", "invalid type: boolean `false`, expected path string"},
      {"{" + base + R"(, "heapMb": 4096.0})", "invalid type: floating point `4096.0`, expected u32"},
      {"{" + base + R"(, "extraJvmArgs": null})", "invalid type: null, expected a sequence"},
      {"{" + base + R"(, "extraJvmArgs": "-Xmx1G"})", R"(invalid type: string "-Xmx1G", expected a sequence)"},
      {"{" + base + R"(, "extraJvmArgs": [1]})", "invalid type: integer `1`, expected a string"},
      {"{" + base + R"(, "backup": null})", "invalid type: null, expected struct BackupPolicy"},
      {"{" + base + R"(, "backup": []})", "invalid length 2, expected struct BackupPolicy with 3 elements"},
      {"{" + base + R"(, "backup": ["daily"]})", "invalid length 2, expected struct BackupPolicy with 3 elements"},
      {"{" + base + R"(, "backup": ["daily", 1, null, 4]})", "invalid length 4, expected fewer elements in array"},
      {"{" + base + R"(, "backup": {"interval": "Daily"}})",
       "unknown variant `Daily`, expected one of `off`, `everySixHours`, `everyTwelveHours`, `daily`"},
      {"{" + base + R"(, "backup": {"interval": {}}})", "invalid value: map, expected map with a single key"},
      {"{" + base + R"(, "backup": {"interval": {"daily": 0}}})", "invalid type: integer `0`, expected unit"},
      {"{" + base + R"(, "backup": {"interval": 3}})", "invalid type: integer `3`, expected string or map"},
      {"{" + base + R"(, "lastRun": 1})", "invalid type: integer `1`, expected struct RunRecord"},
      {"{" + base + R"(, "lastRun": {"pid": 1}})", "missing field `startedMs`"},
      {"{" + base + R"(, "lastRun": [1, 2]})", "invalid length 2, expected struct RunRecord with 3 elements"},
      {"{" + base + R"(, "lastRun": [1, 2, "/j", 4]})", "invalid length 4, expected fewer elements in array"},
      {"{" + base + R"(, "lastRun": {"pid": 1, "startedMs": 2, "javaExe": 3}})",
       "invalid type: integer `3`, expected path string"},
      {"{" + base + R"(, "addedAtMs": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"{" + base + R"(, "schedules": {}})", "invalid type: map, expected a sequence"},
      {"{" + base +
           R"(, "schedules": [{"id": "t", "name": "n", "enabled": true, "trigger": {"type": "hourly"}, "action": {"type": "restart"}}]})",
       "unknown variant `hourly`, expected `every` or `daily`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { deserialize_server_entry(parse(c.json)); }), c.message) << c.json;
  }
}

TEST(ServerEntryRead, AcceptsTheArrayFormOnlyWithAllElevenValues) {
  // The positions follow the order in which the members are written. The empty object in eighth
  // place stands for a backup policy of defaults, which is why the entry equals the object form
  // below that leaves backup out.
  const char* full = R"(["srv-1", "/srv/a", "A", null, null, [], [], {}, null, 1, 2])";
  ServerEntry from_array = deserialize_server_entry(parse(full));
  ServerEntry from_object = deserialize_server_entry(
      parse(R"({"id": "srv-1", "directory": "/srv/a", "name": "A", "addedAtMs": 1, "lastOpenedMs": 2})"));
  EXPECT_EQ(from_array, from_object);

  struct Case {
    const char* json;
    const char* message;
  };
  // Five values report length 9: positions 5 to 8 have defaults, and position 9, the time added,
  // is the first without one. Three values stop at position 3, because the heap size must be given
  // in an array even though an object may omit it.
  const Case cases[] = {
      {R"(["srv-1", "/srv/a", "A", null, null, [], [], {}, null, 1])",
       "invalid length 10, expected struct ServerEntry with 11 elements"},
      {R"(["srv-1", "/srv/a", "A", null, null])", "invalid length 9, expected struct ServerEntry with 11 elements"},
      {R"(["srv-1", "/srv/a", "A"])", "invalid length 3, expected struct ServerEntry with 11 elements"},
      {R"([])", "invalid length 1, expected struct ServerEntry with 11 elements"},
      {R"(["srv-1", "/srv/a", "A", null, null, [], [], {}, null, 1, 2, 3])",
       "invalid length 12, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { deserialize_server_entry(parse(c.json)); }), c.message) << c.json;
  }
}

TEST(ServerEntryRead, AcceptsTheEdgeValuesOfEachField) {
  // Empty directory and name are accepted, so code using an entry can't take either to be
  // non-empty. The last-opened time is the largest 64-bit value and the heap the largest 32-bit
  // one.
  ServerEntry e = deserialize_server_entry(parse(
      R"({"directory": "", "name": "", "addedAtMs": 0, "lastOpenedMs": 18446744073709551615, "heapMb": 4294967295,
          "backup": {"interval": {"daily": null}, "keepAutomatic": 0}, "lastRun": null})"));
  EXPECT_EQ(e.heap_mb, 4294967295u);
  EXPECT_EQ(e.backup.interval, BackupInterval::daily);
  EXPECT_EQ(e.backup.keep_automatic, 1u) << "read into the setting's range";
  EXPECT_EQ(deserialize_server_entry(
                parse(R"({"directory": "/a", "name": "A", "addedAtMs": 1, "lastOpenedMs": 2, "heapMb": 512})"))
                .heap_mb,
            512u);
  EXPECT_EQ(deserialize_backup_policy(parse(R"(["everySixHours", 3, 7])")),
            (BackupPolicy{BackupInterval::every_six_hours, 3, 7}));
  EXPECT_EQ(deserialize_run_record(parse(R"([1, 2, "/j"])")), (RunRecord{1, 2, "/j"}));
  // The display name starts with a capital, unlike the name in the file, so the two can't stand in
  // for each other: reading "Daily" is a fault.
  EXPECT_EQ(backup_interval_display_name(BackupInterval::every_twelve_hours), "EveryTwelveHours");
  EXPECT_EQ(json::dump_compact(serialize_backup_interval(BackupInterval::every_six_hours)), R"("everySixHours")");
}

TEST(BackupPolicyRead, AKeepCountOutsideTheSettingsRangeIsReadClamped) {
  // The numbers are kept as text so that the same digits can be placed in both the object and the
  // array form. The range is 1 to 100, ends included: 0 becomes 1, 37 stays, and 101 becomes 100.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"0", 1}, {"1", 1}, {"37", 37}, {"100", 100}, {"101", 100}, {"18446744073709551615", 100},
  };
  for (auto [text, kept] : cases) {
    BackupPolicy p = deserialize_backup_policy(parse(std::string(R"({"keepAutomatic": )") + text + "}"));
    EXPECT_EQ(p.keep_automatic, kept) << text;
    // The array form has to go through the same clamp as the object form.
    EXPECT_EQ(deserialize_backup_policy(parse(std::string(R"(["off", )") + text + ", null]")).keep_automatic, kept)
        << text;
  }
}

TEST(SettingsRead, ReadsEachWholeNumberBeyondItsSettingsRangeAsTheNearestEndOfIt) {
  // A sound document; each row puts its number in one place and reads back what it became.
  const std::map<std::string, std::string> sound = {
      {"HEAP", "2048"},  {"ENTRY_HEAP", "1024"}, {"KEEP", "10"},   {"LAST_AUTO", "5"}, {"ADDED", "1"},
      {"OPENED", "2"},   {"PID", "42"},          {"STARTED", "3"}, {"MINUTES", "30"},  {"WARN", "5"},
      {"LAST_RUN", "4"}, {"HOUR", "4"},          {"MINUTE", "30"},
  };
  // The capitalized words are placeholders, so this is not JSON until document() has filled them
  // in. The member names are in camel case and can't be mistaken for one. The second schedule uses
  // arrays for its trigger and action, so hour and minute are checked in the positional form.
  const std::string shape =
      R"({"version": 2, "app": {"defaultHeapMb": HEAP}, "servers": [{"directory": "/a", "name": "A",
          "heapMb": ENTRY_HEAP, "addedAtMs": ADDED, "lastOpenedMs": OPENED,
          "backup": {"keepAutomatic": KEEP, "lastAutomaticMs": LAST_AUTO},
          "lastRun": {"pid": PID, "startedMs": STARTED, "javaExe": "/j"},
          "schedules": [
            {"id": "e", "name": "n", "enabled": true, "trigger": {"type": "every", "minutes": MINUTES},
             "action": {"type": "restart"}, "warnMinutes": [WARN], "lastRunMs": LAST_RUN},
            {"id": "d", "name": "n", "enabled": true, "trigger": ["daily", HOUR, MINUTE], "action": ["restart"]}]}]})";
  // Puts the given number at one placeholder and the sound value at the others. A place that
  // matches no name, such as the empty one, gives the wholly sound document.
  auto document = [&](const std::string& place, const std::string& number) {
    std::string text = shape;
    // Longest names first, so HEAP does not match inside ENTRY_HEAP, nor MINUTE inside MINUTES.
    std::vector<std::pair<std::string, std::string>> order(sound.begin(), sound.end());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [name, value] : order) {
      // The search starts over after each replacement and ends only because no inserted value
      // contains a placeholder name.
      for (std::size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, name.size(), name == place ? number : value);
    }
    return text;
  };
  // Reading the untouched document first shows that the template itself is sound, so a later
  // failure is due to the number placed in it. The size check guards the readers below, which
  // index both schedules.
  const Settings read_sound = deserialize_settings(parse(document("", "")));
  ASSERT_EQ(read_sound.servers.at(0).schedules.size(), 2u);

  using Read = std::function<std::uint64_t(const Settings&)>;
  // Each reader widens its field to 64 bits, so one table can hold expectations for fields of
  // different widths.
  const Read default_heap = [](const Settings& s) { return s.app.default_heap_mb; };
  // The optional is dereferenced unchecked, which holds because the template gives the entry a
  // heap size.
  const Read entry_heap = [](const Settings& s) { return *s.servers[0].heap_mb; };
  const Read keep = [](const Settings& s) { return s.servers[0].backup.keep_automatic; };
  const Read last_auto = [](const Settings& s) { return *s.servers[0].backup.last_automatic_ms; };
  const Read added = [](const Settings& s) { return s.servers[0].added_at_ms; };
  const Read opened = [](const Settings& s) { return s.servers[0].last_opened_ms; };
  const Read pid = [](const Settings& s) { return s.servers[0].last_run->pid; };
  const Read started = [](const Settings& s) { return s.servers[0].last_run->started_ms; };
  // The first schedule holds the interval trigger and the second the daily one; std::get throws if
  // a reader is pointed at the other kind.
  const Read minutes = [](const Settings& s) {
    return std::get<Trigger::Every>(s.servers[0].schedules[0].trigger.value).minutes;
  };
  const Read warn = [](const Settings& s) { return s.servers[0].schedules[0].warn_minutes.at(0); };
  const Read last_run = [](const Settings& s) { return *s.servers[0].schedules[0].last_run_ms; };
  const Read hour = [](const Settings& s) {
    return std::get<Trigger::Daily>(s.servers[0].schedules[1].trigger.value).hour;
  };
  const Read minute = [](const Settings& s) {
    return std::get<Trigger::Daily>(s.servers[0].schedules[1].trigger.value).minute;
  };
  struct Case {
    const char* place;
    const char* number;
    const Read& read;
    std::uint64_t expected;
  };
  // Clamping must happen before narrowing. 4294967296 is one more than 32 bits can hold and would
  // wrap to 0, but must read as 4294967295, or as 59 for a minute of the day. Likewise -1 must
  // become the lower end, 0 or 512, and not a huge unsigned number. MINUTES is an interval and may
  // fill 32 bits, while MINUTE stops at 59.
  const Case cases[] = {
      {"HEAP", "-5", default_heap, 512},
      {"HEAP", "0", default_heap, 512},
      {"HEAP", "511", default_heap, 512},
      {"HEAP", "512", default_heap, 512},
      {"HEAP", "4294967296", default_heap, 4294967295u},
      {"ENTRY_HEAP", "-1", entry_heap, 512},
      {"ENTRY_HEAP", "18446744073709551615", entry_heap, 4294967295u},
      {"KEEP", "-5", keep, 1},
      {"KEEP", "-9223372036854775808", keep, 1},
      {"KEEP", "250", keep, 100},
      {"LAST_AUTO", "-1", last_auto, 0},
      {"ADDED", "-1", added, 0},
      {"OPENED", "-9223372036854775808", opened, 0},
      {"PID", "-1", pid, 0},
      {"PID", "4294967296", pid, 4294967295u},
      {"STARTED", "-1", started, 0},
      {"MINUTES", "-1", minutes, 0},
      {"MINUTES", "4294967296", minutes, 4294967295u},
      {"WARN", "-5", warn, 0},
      {"WARN", "4294967296", warn, 4294967295u},
      {"LAST_RUN", "-1", last_run, 0},
      {"HOUR", "-1", hour, 0},
      {"HOUR", "24", hour, 23},
      {"HOUR", "23", hour, 23},
      {"MINUTE", "60", minute, 59},
      {"MINUTE", "4294967296", minute, 59},
  };
  for (const Case& c : cases) {
    const std::string text = document(c.place, c.number);
    // Declared outside the lambda so that the result is still there once message_of returns.
    Settings read;
    ASSERT_EQ(message_of([&] { read = deserialize_settings(parse(text)); }), "ok") << c.place << " " << c.number;
    EXPECT_EQ(c.read(read), c.expected) << c.place << " " << c.number;
    // The entry with the odd number is kept, not dropped from the list.
    EXPECT_EQ(read.servers.size(), 1u);
  }
  // A number of the wrong kind still makes the document unreadable.
  const std::pair<const char*, const char*> wrong[] = {
      {"KEEP", R"("5")"}, {"KEEP", "null"}, {"HEAP", "4096.5"}, {"HOUR", "1e1"}, {"WARN", "true"},
  };
  // Clamping is for whole numbers only. 1e1 equals 10, a valid hour, yet is refused because an
  // exponent makes it a floating-point number; the quoted "5" and null are refused for the keep
  // count too.
  for (const auto& [place, value] : wrong)
    EXPECT_NE(message_of([&] { deserialize_settings(parse(document(place, value))); }), "ok") << place << value;
}

// Reading is stricter than writing, which leaves out a server with an unusable path: here the
// sound first entry is not returned on its own. In the store, a read error leads to the whole file
// being set aside and defaults used, so no server silently vanishes from the list.
TEST(SettingsRead, OneFaultyEntryFailsTheWholeDocument) {
  const char* doc = R"({"version": 2, "servers": [
      {"directory": "/a", "name": "A", "addedAtMs": 1, "lastOpenedMs": 2},
      {"directory": "/b", "name": "B", "addedAtMs": 1}]})";
  EXPECT_EQ(message_of([&] { deserialize_settings(parse(doc)); }), "missing field `lastOpenedMs`");
}

TEST(ServerIds, AreFormedFromTimeProcessIdAndCounterInHex) {
  // 255 is ff and 18 is 12 in hex, followed directly by the counter 0. No separator or padding
  // stands between process id and counter, so counter 17, hex 11, gives 1211.
  EXPECT_EQ(format_server_id(255, 18, 0), "srv-ff-120");
  EXPECT_EQ(format_server_id(255, 18, 1), "srv-ff-121");
  EXPECT_EQ(format_server_id(255, 18, 17), "srv-ff-1211");
  EXPECT_EQ(format_server_id(0, 0, 0), "srv-0-00");
  // The largest 32-bit counter adds eight f digits after abcdef, showing that it is not cut short.
  EXPECT_EQ(format_server_id(0x18c1d2e3f4a, 0xabcdef, 4294967295u), "srv-18c1d2e3f4a-abcdefffffffff");

  platform::ManualClock clock;
  clock.set_unix_ms(255);
  // Clock and process id are the same for both calls, so only the counter can tell the ids apart.
  // Its starting value is not assumed, as it may have moved on earlier in the run; only the prefix
  // and the step are checked.
  std::string first = new_server_id(clock, 18);
  std::string second = new_server_id(clock, 18);
  ASSERT_TRUE(first.starts_with("srv-ff-12")) << first;
  EXPECT_NE(first, second);
  // The counter continues: the second id's counter part is one more than the first's.
  auto counter_of = [](const std::string& id) {
    // Cuts off the nine characters of the known prefix and reads the rest as hex: "srv-ff-12a"
    // would give 10.
    return std::stoull(id.substr(std::string("srv-ff-12").size()), nullptr, 16);
  };
  EXPECT_EQ(counter_of(second), counter_of(first) + 1);
  // A clock set before 1970 gives a negative time, which is written as 0 and not as a large
  // unsigned number.
  clock.set_unix_ms(-1);
  EXPECT_TRUE(new_server_id(clock, 18).starts_with("srv-0-12"));
}

}  // namespace
}  // namespace varn::settings
