#include "varn/settings/store.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/paths.hpp"
#include "varn/settings/locations.hpp"

#include <cstdlib>

namespace varn::settings {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr std::string_view kTarget = "varn_settings";
constexpr std::string_view kMigrateTarget = "varn_settings::migrate";

std::optional<std::string> process_lookup(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The number of a "version" member written as a whole non-negative number.
std::optional<std::uint64_t> whole_version(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("version");
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

void migrate_1_to_2(Value& value) {
  if (!value.is_object()) {
    value = Value::object();
    return;
  }
  value["version"] = 2;
  if (!value.contains("app")) value["app"] = Value::object();
  auto servers = value.find("servers");
  if (servers != value.end() && servers->is_array()) {
    for (auto& server : *servers) {
      if (server.is_object() && !server.contains("backup")) server["backup"] = Value::object();
    }
  }
}

struct ReadOutcome {
  Settings settings;
  bool set_aside_failed = false;
};

ReadOutcome read_file_outcome(const fs::path& path, const platform::Clock& clock) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    if (bytes.error().kind() != platform::IoErrorKind::not_found) {
      log::warn(kTarget, "could not read settings", {{"path", platform::path_display(path)}, {"error", bytes.error().message()}});
    }
    return {};
  }
  Value value;
  try {
    value = json::parse(bytes.value());
  } catch (const json::ParseError& e) {
    log::warn(kTarget, "settings file could not be parsed; keeping it and starting fresh",
              {{"path", platform::path_display(path)}, {"error", e.what()}});
    return {Settings{}, keep_unreadable_settings(path, clock).has_value()};
  }
  try {
    return {migrate_settings_value(std::move(value)), false};
  } catch (const SettingsError& e) {
    log::warn(kTarget, "settings could not be migrated; keeping the file and starting fresh",
              {{"path", platform::path_display(path)}, {"error", e.what()}});
    return {Settings{}, keep_unreadable_settings(path, clock).has_value()};
  }
}

fs::path with_extension(const fs::path& path, const std::string& extension) {
  fs::path out = path;
  out.replace_extension(extension);
  return out;
}

// Before a save over a file that loading could not set aside: set it aside now, unless it
// is gone or readable by now (an earlier save replaced it). Failing that, the save must not
// go ahead, since the file is the only copy of the user's settings.
platform::IoStatus set_aside_if_still_unreadable(const fs::path& path, const platform::Clock& clock) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    if (bytes.error().kind() == platform::IoErrorKind::not_found) return std::nullopt;
    return bytes.error();
  }
  try {
    migrate_settings_value(json::parse(bytes.value()));
    return std::nullopt;
  } catch (const json::ParseError&) {
  } catch (const SettingsError&) {
  }
  if (auto error = keep_unreadable_settings(path, clock)) {
    log::warn(kTarget, "could not set the unreadable settings file aside; not saving",
              {{"path", platform::path_display(path)}, {"error", error->message()}});
    return platform::IoError::custom(platform::IoErrorKind::other,
                                     "the unreadable settings file could not be set aside: " + error->message());
  }
  return std::nullopt;
}

}  // namespace

SettingsError SettingsError::read_as(std::uint64_t version, std::string cause) {
  std::string message = "settings could not be read as version " + std::to_string(version) + ": " + cause;
  return SettingsError(Kind::read_as, version, std::move(cause), message);
}

SettingsError SettingsError::newer(std::uint64_t found) {
  return SettingsError(Kind::newer, found, "",
                       "settings are version " + std::to_string(found) +
                           ", which is newer than this build understands (" +
                           std::to_string(CURRENT_SETTINGS_VERSION) + ")");
}

Settings migrate_settings_value(Value value) {
  std::uint64_t version = whole_version(value).value_or(1);
  if (version > CURRENT_SETTINGS_VERSION) throw SettingsError::newer(version);
  while (version < CURRENT_SETTINGS_VERSION) {
    if (version == 0) throw SettingsError::read_as(0, "no migration step for this version");
    migrate_1_to_2(value);
    version = 2;
  }
  try {
    return deserialize_settings(value);
  } catch (const json::ReadError& e) {
    throw SettingsError::read_as(CURRENT_SETTINGS_VERSION, e.what());
  }
}

platform::IoStatus keep_unreadable_settings(const fs::path& path, const platform::Clock& clock) {
  fs::path backup = with_extension(path, "corrupt-" + std::to_string(platform::now_unix_ms(clock)) + ".json");
  if (auto error = platform::rename_replacing(path, backup)) return error;
  log::warn(kTarget, "kept the unreadable settings file", {{"backup", platform::path_display(backup)}});
  return std::nullopt;
}

Settings read_settings_file(const fs::path& path, const platform::Clock& clock) {
  return read_file_outcome(path, clock).settings;
}

void import_legacy_settings(const fs::path& settings_path, const std::optional<fs::path>& legacy_path) {
  if (platform::path_exists(settings_path)) return;
  if (!legacy_path || !platform::is_file(*legacy_path)) return;
  if (settings_path.has_parent_path()) {
    if (auto error = platform::create_folders(settings_path.parent_path())) {
      log::warn(kMigrateTarget, "could not create the settings directory", {{"error", error->message()}});
      return;
    }
  }
  if (auto error = platform::copy_file_contents(*legacy_path, settings_path)) {
    log::warn(kMigrateTarget, "could not import the previous settings", {{"error", error->message()}});
    return;
  }
  log::info(kMigrateTarget, "imported settings from the previous name",
            {{"from", platform::path_display(*legacy_path)}, {"to", platform::path_display(settings_path)}});
}

platform::IoStatus write_settings_file(const Settings& settings, const fs::path& path,
                                       const std::function<void()>& between_write_and_rename) {
  if (path.has_parent_path()) {
    if (auto error = platform::create_folders(path.parent_path())) return error;
  }
  std::string text;
  try {
    text = settings_file_text(settings);
  } catch (const json::WriteError& e) {
    return platform::IoError::custom(platform::IoErrorKind::invalid_data, e.what());
  }
  fs::path temp = with_extension(path, "json.tmp");
  // Forced to disk before the rename, so a crash never leaves an empty settings file.
  if (auto error = platform::write_file_synced(temp, text)) return error;
  if (between_write_and_rename) between_write_and_rename();
  if (auto error = platform::rename_replacing(temp, path)) return error;
  return platform::sync_directory(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

platform::IoStatus write_settings_file(const Settings& settings, const fs::path& path) {
  return write_settings_file(settings, path, {});
}

platform::IoStatus save_settings(const Settings& settings, const platform::EnvironmentLookup& env) {
  return save_settings(settings, env, platform::system_clock());
}

platform::IoStatus save_settings(const Settings& settings, const platform::EnvironmentLookup& env,
                                 const platform::Clock& clock) {
  auto path = resolve_settings_path(env);
  if (!path) return platform::IoError::custom(platform::IoErrorKind::other, "no settings location on this platform");
  if (settings.unreadable_file_in_place) {
    if (auto error = set_aside_if_still_unreadable(*path, clock)) return error;
  }
  return write_settings_file(settings, *path);
}

platform::IoStatus save_settings(const Settings& settings) { return save_settings(settings, process_lookup); }

Settings load_settings(const platform::EnvironmentLookup& env, const platform::Clock& clock) {
  auto path = resolve_settings_path(env);
  if (!path) return Settings{};
  import_legacy_settings(*path, resolve_legacy_settings_path(env));

  bool rewrite = false;
  if (auto bytes = platform::read_file(*path)) {
    try {
      Value value = json::parse(bytes.value());
      rewrite = whole_version(value) != std::optional<std::uint64_t>(CURRENT_SETTINGS_VERSION);
    } catch (const json::ParseError&) {
    }
  }

  ReadOutcome outcome = read_file_outcome(*path, clock);
  // A file that could not be set aside is the only copy of the user's settings: never
  // replace it with defaults.
  if (rewrite && !outcome.set_aside_failed) {
    if (auto error = write_settings_file(outcome.settings, *path)) {
      log::warn(kTarget, "could not persist migrated settings", {{"error", error->message()}});
    } else {
      log::info(kTarget, "migrated settings to the current schema", {{"version", CURRENT_SETTINGS_VERSION}});
    }
  }
  outcome.settings.unreadable_file_in_place = outcome.set_aside_failed;
  return outcome.settings;
}

Settings load_settings() { return load_settings(process_lookup, platform::system_clock()); }

}  // namespace varn::settings
