// The records of the settings file: the root `Settings`, `AppSettings` with its
// `NotificationSettings`, and the known servers (`ServerEntry`, `BackupPolicy`,
// `RunRecord`). Readers follow the varn::json record rules and throw json::ReadError
// with the exact message; writers give every member in declared order.
#pragma once

#include "varn/json/json.hpp"
#include "varn/platform/clock.hpp"
#include "varn/settings/schedule.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::settings {

inline constexpr std::uint32_t CURRENT_SETTINGS_VERSION = 2;

enum class UpdateChannel { stable, beta, alpha, internal };
std::string_view update_channel_name(UpdateChannel channel);

struct NotificationSettings {
  bool server_crashed = true;
  bool backup_finished = true;
  bool backup_failed = true;
  bool update_available = true;
  bool operator==(const NotificationSettings&) const = default;
};

// The lowest heap a server is given or a setting may ask for, in MiB (a Minecraft server needs
// it to start). The settings screen's field has the one copy the page keeps.
inline constexpr std::uint32_t kMinimumHeapMb = 512;

struct AppSettings {
  std::uint32_t default_heap_mb = 4096;
  std::optional<std::filesystem::path> servers_dir;  // none: the default servers folder
  bool check_for_updates = true;
  UpdateChannel channel = UpdateChannel::alpha;
  NotificationSettings notifications;
  bool first_run_completed = false;
  bool alpha_notice_acknowledged = false;
  bool operator==(const AppSettings&) const = default;
};

enum class BackupInterval { off, every_six_hours, every_twelve_hours, daily };
// "off", "everySixHours", "everyTwelveHours", "daily": the JSON form.
std::string_view backup_interval_name(BackupInterval interval);
// "Off", "EverySixHours", "EveryTwelveHours", "Daily": the form log fields use.
std::string_view backup_interval_display_name(BackupInterval interval);

// How many automatic backups of each reason retention keeps: always in this range, also when
// read from a hand-edited settings file.
inline constexpr std::uint64_t kKeepAutomaticMin = 1;
inline constexpr std::uint64_t kKeepAutomaticMax = 100;
inline constexpr std::uint64_t kDefaultKeepAutomatic = 10;

struct BackupPolicy {
  BackupInterval interval = BackupInterval::off;
  std::uint64_t keep_automatic = kDefaultKeepAutomatic;
  std::optional<std::uint64_t> last_automatic_ms;
  bool operator==(const BackupPolicy&) const = default;
};

struct RunRecord {
  std::uint32_t pid = 0;
  std::uint64_t started_ms = 0;
  std::filesystem::path java_exe;
  bool operator==(const RunRecord&) const = default;
};

struct ServerEntry {
  std::string id;
  std::filesystem::path directory;
  std::string name;
  std::optional<std::uint32_t> heap_mb;            // none: AppSettings::default_heap_mb
  std::optional<std::filesystem::path> java_path;  // none: chosen automatically
  std::vector<std::string> extra_jvm_args;
  std::vector<ScheduledTask> schedules;
  BackupPolicy backup;
  std::optional<RunRecord> last_run;
  std::uint64_t added_at_ms = 0;
  std::uint64_t last_opened_ms = 0;
  bool operator==(const ServerEntry&) const = default;
};

struct Settings {
  std::uint32_t version = CURRENT_SETTINGS_VERSION;
  AppSettings app;
  std::vector<ServerEntry> servers;
  // Not stored: loading found the file unreadable and did not set it aside (it could not be
  // read at all, or the rename failed), so it is still the only copy of the user's settings
  // and a save must set it aside first.
  bool unreadable_file_in_place = false;
  // Not stored: where this run set an unreadable settings file aside, so the user can be
  // told where their list went.
  std::optional<std::filesystem::path> set_aside_copy;
  bool operator==(const Settings& other) const {
    return version == other.version && app == other.app && servers == other.servers;
  }
};

// Readers of the settings file. A whole number beyond its setting's range is read as the
// nearest end of it (a heap below the minimum as the minimum, a negative time as 0); one of the
// wrong kind fails the read.
Settings deserialize_settings(const json::Value& value);
AppSettings deserialize_app_settings(const json::Value& value);
NotificationSettings deserialize_notification_settings(const json::Value& value);
ServerEntry deserialize_server_entry(const json::Value& value);
BackupPolicy deserialize_backup_policy(const json::Value& value);
std::optional<RunRecord> deserialize_run_record(const json::Value& value);  // null gives none
BackupInterval deserialize_backup_interval(const json::Value& value);
// The `interval` argument of a command: the same rule as in the file.
inline BackupInterval visit_backup_interval(const json::Value& value) { return deserialize_backup_interval(value); }

// Writers. A path that is not valid UTF-8 throws json::WriteError
// "path contains invalid UTF-8 characters".
json::Value settings_to_json(const Settings& settings);
json::Value app_settings_to_json(const AppSettings& app);
json::Value serialize_notification_settings(const NotificationSettings& notifications);
json::Value server_entry_to_json(const ServerEntry& entry);
json::Value backup_policy_to_json(const BackupPolicy& policy);
json::Value run_record_to_json(const std::optional<RunRecord>& record);
json::Value serialize_backup_interval(BackupInterval interval);  // the name as a JSON string
// The whole settings file text in its 2-space layout, no trailing newline (the file holds it
// unless that is longer than the cap of store.hpp).
std::string settings_file_text(const Settings& settings);

// "srv-{ms}-{pid}{counter}", each in lower-case hexadecimal without padding; the counter
// is one process-wide value, taken and incremented atomically, wrapping after 2^32-1.
std::string new_server_id(const platform::Clock& clock = platform::system_clock(),
                          std::uint32_t pid = platform::current_process_id());
std::string format_server_id(std::uint64_t ms, std::uint32_t pid, std::uint32_t counter);

}  // namespace varn::settings
