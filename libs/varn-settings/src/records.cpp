/*
 * Converts the settings records to and from JSON and makes server ids. Reading is driven by tables
 * that pair a JSON key with a function storing its value; json::read_record applies a table, and
 * nested records go through their own deserialize functions. Writing builds the objects by hand
 * under the same keys, so a key renamed in a table must be renamed in its writer too. A path that
 * cannot be written raises json::WriteError, which settings_to_json handles for each server
 * separately.
 */
#include "varn/settings/records.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/paths.hpp"

#include <atomic>
#include <charconv>
#include <limits>

namespace varn::settings {
namespace {

using json::Absent;
using json::Field;
using json::Value;

std::filesystem::path read_path(const Value& v) { return std::filesystem::path(json::read_string(v, "path string")); }
std::optional<std::filesystem::path> read_optional_path(const Value& v) { return json::read_optional(v, read_path); }
// Reads without clamping, unlike the helpers below. It serves the settings version, where a number
// moved into range would name a different schema.
std::uint32_t u32(const Value& v) { return json::read_integer<std::uint32_t>(v); }
// The file's numbers are read into their setting's range: a hand edit beyond it costs that one
// value, not the whole file.
std::uint32_t heap(const Value& v) {
  // A heap below kMinimumHeapMb is raised to it. The upper end is just what the type can hold, not
  // a judgement about the machine's memory.
  return json::read_clamped<std::uint32_t>(v, kMinimumHeapMb, std::numeric_limits<std::uint32_t>::max());
}
// The range is the whole type, so only numbers the type cannot hold are changed: -5 becomes 0 and
// 4294967296 becomes 4294967295.
std::uint32_t any_u32(const Value& v) {
  return json::read_clamped<std::uint32_t>(v, 0, std::numeric_limits<std::uint32_t>::max());
}
std::uint64_t any_u64(const Value& v) {
  return json::read_clamped<std::uint64_t>(v, 0, std::numeric_limits<std::uint64_t>::max());
}
std::string text(const Value& v) { return json::read_string(v); }

// Throws for a path without a UTF-8 form instead of writing altered text, which would name another
// folder when read back. Inside a server entry the error costs that entry; from serversDir it
// leaves settings_to_json and stops the whole conversion.
Value path_value(const std::filesystem::path& path) {
  auto utf8 = platform::path_utf8(path);
  if (!utf8) throw json::WriteError("path contains invalid UTF-8 characters");
  return *utf8;
}

// An unset path is written as null, so the key is present in the file either way.
Value optional_path_value(const std::optional<std::filesystem::path>& path) {
  return path ? path_value(*path) : Value(nullptr);
}

const Field<NotificationSettings> kNotificationFields[] = {
    {"serverCrashed", [](NotificationSettings& n, const Value& v) { n.server_crashed = json::read_bool(v); }},
    {"backupFinished", [](NotificationSettings& n, const Value& v) { n.backup_finished = json::read_bool(v); }},
    {"backupFailed", [](NotificationSettings& n, const Value& v) { n.backup_failed = json::read_bool(v); }},
    {"updateAvailable", [](NotificationSettings& n, const Value& v) { n.update_available = json::read_bool(v); }},
};

// The channel is matched against update_channel_name, the same function the writer uses, so both
// directions share one spelling. The heap goes through the clamping reader.
const Field<AppSettings> kAppFields[] = {
    {"defaultHeapMb", [](AppSettings& a, const Value& v) { a.default_heap_mb = heap(v); }},
    {"serversDir", [](AppSettings& a, const Value& v) { a.servers_dir = read_optional_path(v); }, Absent::use_default,
     Absent::required},
    {"checkForUpdates", [](AppSettings& a, const Value& v) { a.check_for_updates = json::read_bool(v); }},
    {"channel", [](AppSettings& a, const Value& v) { a.channel = json::read_enum(v, update_channel_name); }},
    {"notifications", [](AppSettings& a, const Value& v) { a.notifications = deserialize_notification_settings(v); }},
    {"firstRunCompleted", [](AppSettings& a, const Value& v) { a.first_run_completed = json::read_bool(v); }},
    {"alphaNoticeAcknowledged",
     [](AppSettings& a, const Value& v) { a.alpha_notice_acknowledged = json::read_bool(v); }},
};

const Field<BackupPolicy> kPolicyFields[] = {
    {"interval", [](BackupPolicy& p, const Value& v) { p.interval = deserialize_backup_interval(v); }},
    {"keepAutomatic",
     [](BackupPolicy& p, const Value& v) {
       // A count outside kKeepAutomaticMin to kKeepAutomaticMax is moved to the nearer end, so
       // later code gets a number within those limits from the file.
       p.keep_automatic = json::read_clamped(v, kKeepAutomaticMin, kKeepAutomaticMax);
     }},
    {"lastAutomaticMs", [](BackupPolicy& p, const Value& v) { p.last_automatic_ms = json::read_optional(v, any_u64); },
     Absent::use_default, Absent::required},
};

// All three values are required: a run is described by its process id, start time and Java path
// together. The absence of a run is expressed by a null record, handled in deserialize_run_record.
const Field<RunRecord> kRunFields[] = {
    {"pid", [](RunRecord& r, const Value& v) { r.pid = any_u32(v); }, Absent::required, Absent::required},
    {"startedMs", [](RunRecord& r, const Value& v) { r.started_ms = any_u64(v); }, Absent::required, Absent::required},
    {"javaExe", [](RunRecord& r, const Value& v) { r.java_exe = read_path(v); }, Absent::required, Absent::required},
};

// The id entry also carries a function that assigns a generated id. Folder, name and the two times
// are marked required, while heapMb and javaPath may be left out. The heap, when given, is clamped
// like the application's default heap.
const Field<ServerEntry> kEntryFields[] = {
    {"id", [](ServerEntry& e, const Value& v) { e.id = text(v); }, Absent::use_default, Absent::use_default,
     [](ServerEntry& e) { e.id = new_server_id(); }},
    {"directory", [](ServerEntry& e, const Value& v) { e.directory = read_path(v); }, Absent::required,
     Absent::required},
    {"name", [](ServerEntry& e, const Value& v) { e.name = text(v); }, Absent::required, Absent::required},
    {"heapMb", [](ServerEntry& e, const Value& v) { e.heap_mb = json::read_optional(v, heap); }, Absent::use_default,
     Absent::required},
    {"javaPath", [](ServerEntry& e, const Value& v) { e.java_path = read_optional_path(v); }, Absent::use_default,
     Absent::required},
    {"extraJvmArgs", [](ServerEntry& e, const Value& v) { e.extra_jvm_args = json::read_list(v, text); }},
    {"schedules", [](ServerEntry& e, const Value& v) { e.schedules = deserialize_scheduled_tasks(v); }},
    {"backup", [](ServerEntry& e, const Value& v) { e.backup = deserialize_backup_policy(v); }},
    {"lastRun", [](ServerEntry& e, const Value& v) { e.last_run = deserialize_run_record(v); }},
    {"addedAtMs", [](ServerEntry& e, const Value& v) { e.added_at_ms = any_u64(v); }, Absent::required,
     Absent::required},
    {"lastOpenedMs", [](ServerEntry& e, const Value& v) { e.last_opened_ms = any_u64(v); }, Absent::required,
     Absent::required},
};

// The version is marked required and read exactly. Servers are read one by one through
// deserialize_server_entry.
const Field<Settings> kSettingsFields[] = {
    {"version", [](Settings& s, const Value& v) { s.version = u32(v); }, Absent::required, Absent::required},
    {"app", [](Settings& s, const Value& v) { s.app = deserialize_app_settings(v); }},
    {"servers", [](Settings& s, const Value& v) { s.servers = json::read_list(v, deserialize_server_entry); }},
};

// Writes lower-case hex without leading zeros. A 64-bit value needs at most 16 digits, so the
// 20-byte buffer cannot run out and the error code needs no check.
void append_hex(std::string& out, std::uint64_t value) {
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
  out.append(buf, res.ptr);
}

}  // namespace

// These strings are the file format, for reading and writing alike: changing one makes the value
// in existing files unknown. The switch has no default, so a compiler can warn about an enumerator
// that lacks a name; the empty result covers values outside the enumeration.
std::string_view update_channel_name(UpdateChannel channel) {
  switch (channel) {
    case UpdateChannel::stable:
      return "stable";
    case UpdateChannel::beta:
      return "beta";
    case UpdateChannel::alpha:
      return "alpha";
    case UpdateChannel::internal:
      return "internal";
  }
  return {};
}

// Serves as both the reader's lookup and the writer's text, so the spelling here is what settings
// files contain.
std::string_view backup_interval_name(BackupInterval interval) {
  switch (interval) {
    case BackupInterval::off:
      return "off";
    case BackupInterval::every_six_hours:
      return "everySixHours";
    case BackupInterval::every_twelve_hours:
      return "everyTwelveHours";
    case BackupInterval::daily:
      return "daily";
  }
  return {};
}

// Separate from the JSON names: neither reading nor writing in these conversions uses it, so its
// wording can change without touching the file format.
std::string_view backup_interval_display_name(BackupInterval interval) {
  switch (interval) {
    case BackupInterval::off:
      return "Off";
    case BackupInterval::every_six_hours:
      return "EverySixHours";
    case BackupInterval::every_twelve_hours:
      return "EveryTwelveHours";
    case BackupInterval::daily:
      return "Daily";
  }
  return {};
}

NotificationSettings deserialize_notification_settings(const Value& value) {
  return json::read_record<NotificationSettings>(value, "struct NotificationSettings", kNotificationFields);
}

AppSettings deserialize_app_settings(const Value& value) {
  return json::read_record<AppSettings>(value, "struct AppSettings", kAppFields);
}

BackupInterval deserialize_backup_interval(const Value& value) { return json::read_enum(value, backup_interval_name); }

BackupPolicy deserialize_backup_policy(const Value& value) {
  return json::read_record<BackupPolicy>(value, "struct BackupPolicy", kPolicyFields);
}

// Null must be caught before read_record, which would be asked to find a pid in it. It is the form
// run_record_to_json writes for a server without a run.
std::optional<RunRecord> deserialize_run_record(const Value& value) {
  if (value.is_null()) return std::nullopt;
  return json::read_record<RunRecord>(value, "struct RunRecord", kRunFields);
}

ServerEntry deserialize_server_entry(const Value& value) {
  return json::read_record<ServerEntry>(value, "struct ServerEntry", kEntryFields);
}

// Stores the version number as it finds it and neither compares nor migrates, so the value must
// already have the current layout.
Settings deserialize_settings(const Value& value) {
  return json::read_record<Settings>(value, "struct Settings", kSettingsFields);
}

Value serialize_notification_settings(const NotificationSettings& n) {
  Value out = Value::object();
  out["serverCrashed"] = n.server_crashed;
  out["backupFinished"] = n.backup_finished;
  out["backupFailed"] = n.backup_failed;
  out["updateAvailable"] = n.update_available;
  return out;
}

Value app_settings_to_json(const AppSettings& a) {
  Value out = Value::object();
  out["defaultHeapMb"] = a.default_heap_mb;
  out["serversDir"] = optional_path_value(a.servers_dir);
  out["checkForUpdates"] = a.check_for_updates;
  out["channel"] = update_channel_name(a.channel);
  out["notifications"] = serialize_notification_settings(a.notifications);
  out["firstRunCompleted"] = a.first_run_completed;
  out["alphaNoticeAcknowledged"] = a.alpha_notice_acknowledged;
  return out;
}

Value serialize_backup_interval(BackupInterval interval) { return Value(backup_interval_name(interval)); }

Value backup_policy_to_json(const BackupPolicy& p) {
  Value out = Value::object();
  out["interval"] = serialize_backup_interval(p.interval);
  out["keepAutomatic"] = p.keep_automatic;
  // An unset time becomes null rather than 0, which would read back as a real time at the start of
  // the Unix epoch.
  out["lastAutomaticMs"] = p.last_automatic_ms ? Value(*p.last_automatic_ms) : Value(nullptr);
  return out;
}

Value run_record_to_json(const std::optional<RunRecord>& record) {
  if (!record) return nullptr;
  Value out = Value::object();
  out["pid"] = record->pid;
  out["startedMs"] = record->started_ms;
  out["javaExe"] = path_value(record->java_exe);
  return out;
}

// Any of the directory, the Java path and the run's Java path can throw json::WriteError. The
// object is local, so a half-built entry is dropped with the exception.
Value server_entry_to_json(const ServerEntry& e) {
  Value out = Value::object();
  out["id"] = e.id;
  out["directory"] = path_value(e.directory);
  out["name"] = e.name;
  out["heapMb"] = e.heap_mb ? Value(*e.heap_mb) : Value(nullptr);
  out["javaPath"] = optional_path_value(e.java_path);
  // The array is created before the loop so that a server without extra arguments still gets an
  // empty list under the key.
  out["extraJvmArgs"] = Value::array();
  for (const auto& arg : e.extra_jvm_args) out["extraJvmArgs"].push_back(arg);
  out["schedules"] = scheduled_tasks_to_json(e.schedules);
  out["backup"] = backup_policy_to_json(e.backup);
  out["lastRun"] = run_record_to_json(e.last_run);
  out["addedAtMs"] = e.added_at_ms;
  out["lastOpenedMs"] = e.last_opened_ms;
  return out;
}

// The application part is converted outside the try block: a serversDir that cannot be written
// ends the conversion with json::WriteError, while a bad server entry is only skipped.
Value settings_to_json(const Settings& s) {
  Value out = Value::object();
  out["version"] = s.version;
  out["app"] = app_settings_to_json(s.app);
  out["servers"] = Value::array();
  for (const auto& entry : s.servers) {
    // One entry that cannot be written (a path that is not UTF-8) must not stop every save:
    // it stays in memory for this run and is left out of the file.
    try {
      // The entry is fully converted before it is appended, so a failure leaves no partial element
      // in the array.
      out["servers"].push_back(server_entry_to_json(entry));
    } catch (const json::WriteError& e) {
      // Uses path_display because path_utf8 may have just refused this very path; the log still
      // needs some text for it.
      log::warn("varn_settings", "left a server out of the settings file",
                {{"directory", platform::path_display(entry.directory)}, {"error", e.what()}});
    }
  }
  return out;
}

// Gives the indented text and lets json::WriteError from the application settings through to the
// caller.
std::string settings_file_text(const Settings& settings) { return json::dump_pretty(settings_to_json(settings)); }

// Joins the three numbers in unpadded hex, with a dash only after the time: ms 255, pid 4096 and
// counter 10 give "srv-ff-1000a".
std::string format_server_id(std::uint64_t ms, std::uint32_t pid, std::uint32_t counter) {
  std::string out = "srv-";
  append_hex(out, ms);
  out += '-';
  append_hex(out, pid);
  append_hex(out, counter);
  return out;
}

std::string new_server_id(const platform::Clock& clock, std::uint32_t pid) {
  // One counter for the whole process, so ids made in one millisecond still differ.
  static std::atomic<std::uint32_t> counter{0};
  // Relaxed order is enough: fetch_add hands each caller its own number, and no other data is
  // published through the counter. It restarts at 0 with the process, so the time and pid in the
  // id tell separate runs apart.
  std::uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return format_server_id(platform::now_unix_ms(clock), pid, n);
}

}  // namespace varn::settings
