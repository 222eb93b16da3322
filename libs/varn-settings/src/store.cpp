#include "varn/settings/store.hpp"

#include "varn/log/log.hpp"
#include "varn/platform/paths.hpp"
#include "varn/platform/regular_file.hpp"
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
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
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

// Regular files only, with a cap: a settings file linked to a device or a pipe must not hang
// or exhaust the start-up.
platform::IoResult<std::string> read_settings_bytes(const fs::path& path) {
  return platform::read_regular_file(path, kMaxSettingsFileBytes);
}

platform::IoError too_large_error() {
  return platform::IoError::custom(platform::IoErrorKind::too_large, "the settings would be larger than the " +
                                                                         std::to_string(kMaxSettingsFileBytes >> 20) +
                                                                         " MB that VARN reads back");
}

// The file's text: the indented layout, or the same text without indentation when only that
// is short enough to be read back.
std::string file_text(const Settings& settings) {
  const Value value = settings_to_json(settings);
  std::string text = json::dump_pretty(value);
  if (text.size() <= kMaxSettingsFileBytes) return text;
  return json::dump_compact(value);
}

struct ReadOutcome {
  Settings settings;
  // The file is unreadable and still in place (not read at all, or not set aside).
  bool unreadable_in_place = false;
  std::optional<fs::path> kept;
};

ReadOutcome set_aside_outcome(const fs::path& path, const platform::Clock& clock) {
  auto kept = set_aside_unreadable_settings(path, clock);
  if (!kept) return {Settings{}, true, std::nullopt};
  return {Settings{}, false, std::move(kept).value()};
}

ReadOutcome read_file_outcome(const fs::path& path, const platform::Clock& clock) {
  auto bytes = read_settings_bytes(path);
  if (!bytes) {
    if (bytes.error().kind() == platform::IoErrorKind::not_found) return {};
    log::warn(kTarget, "could not read settings",
              {{"path", platform::path_display(path)}, {"error", bytes.error().message()}});
    // Not knowing what it holds, it may be the only copy of the user's settings.
    return {Settings{}, true, std::nullopt};
  }
  Value value;
  try {
    value = json::parse(bytes.value());
  } catch (const json::ParseError& e) {
    log::warn(kTarget, "settings file could not be parsed; keeping it and starting fresh",
              {{"path", platform::path_display(path)}, {"error", e.what()}});
    return set_aside_outcome(path, clock);
  }
  try {
    Settings settings = migrate_settings_value(std::move(value));
    // Written out in full (every field, objects for the short array forms) a hand-written file
    // can grow past what is read back: taken as it is, no change of it could ever be kept.
    if (!settings_file_fits(settings)) {
      log::warn(kTarget, "could not read settings",
                {{"path", platform::path_display(path)}, {"error", too_large_error().message()}});
      return {Settings{}, true, std::nullopt};
    }
    return {std::move(settings), false, std::nullopt};
  } catch (const SettingsError& e) {
    log::warn(kTarget, "settings could not be migrated; keeping the file and starting fresh",
              {{"path", platform::path_display(path)}, {"error", e.what()}});
    return set_aside_outcome(path, clock);
  }
}

fs::path with_extension(const fs::path& path, const std::string& extension) {
  fs::path out = path;
  out.replace_extension(extension);
  return out;
}

// Before a save over a file that loading left in place: set it aside now, unless it is gone.
// What it holds by now does not matter: a file that became readable since (its owner mended)
// still holds settings this run never loaded, and writing over it would lose them. Failing the
// set-aside, the save must not go ahead, since the file is the only copy of the user's
// settings. Gives where the file went, when it was set aside.
platform::IoResult<std::optional<fs::path>> set_aside_if_still_unreadable(const fs::path& path,
                                                                          const platform::Clock& clock) {
  if (!platform::path_exists(path)) return std::optional<fs::path>();
  auto kept = set_aside_unreadable_settings(path, clock);
  if (!kept) {
    log::warn(kTarget, "could not set the unreadable settings file aside; not saving",
              {{"path", platform::path_display(path)}, {"error", kept.error().message()}});
    return platform::IoError::custom(platform::IoErrorKind::other,
                                     "the unreadable settings file could not be set aside: " + kept.error().message());
  }
  return std::optional<fs::path>(std::move(kept).value());
}

// The settings file is in the user's own folder: a link there is the user's choice, so the
// write goes to the file it names (a chain followed to its end) and the link stays a link.
fs::path written_path(const fs::path& path) {
  fs::path at = path;
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(at, ec)) return at;
    fs::path next = fs::read_symlink(at, ec);
    if (ec) return at;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

platform::IoStatus save_to_location(const Settings& settings, const platform::EnvironmentLookup& env,
                                    const platform::Clock& clock, std::optional<fs::path>* kept) {
  auto path = resolve_settings_path(env);
  if (!path) return platform::IoError::custom(platform::IoErrorKind::other, "no settings location on this platform");
  if (settings.unreadable_file_in_place) {
    auto set_aside = set_aside_if_still_unreadable(*path, clock);
    if (!set_aside) return std::move(set_aside).error();
    if (kept) *kept = std::move(set_aside).value();
  }
  return write_settings_file(settings, *path);
}

}  // namespace

SettingsError SettingsError::read_as(std::uint64_t version, std::string cause) {
  std::string message = "settings could not be read as version " + std::to_string(version) + ": " + cause;
  return SettingsError(Kind::read_as, version, std::move(cause), message);
}

SettingsError SettingsError::newer(std::uint64_t found) {
  return SettingsError(Kind::newer, found, "",
                       "settings are version " + std::to_string(found) +
                           ", which is newer than this build understands (" + std::to_string(CURRENT_SETTINGS_VERSION) +
                           ")");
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

platform::IoResult<fs::path> set_aside_unreadable_settings(const fs::path& path, const platform::Clock& clock) {
  fs::path backup = with_extension(path, "corrupt-" + std::to_string(platform::now_unix_ms(clock)) + ".json");
  if (auto error = platform::rename_replacing(path, backup)) return std::move(*error);
  log::warn(kTarget, "kept the unreadable settings file", {{"backup", platform::path_display(backup)}});
  return backup;
}

platform::IoStatus keep_unreadable_settings(const fs::path& path, const platform::Clock& clock) {
  auto kept = set_aside_unreadable_settings(path, clock);
  if (!kept) return std::move(kept).error();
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
  const fs::path target = written_path(path);
  if (target.has_parent_path()) {
    if (auto error = platform::create_folders(target.parent_path())) return error;
  }
  std::string text;
  try {
    text = file_text(settings);
  } catch (const json::WriteError& e) {
    return platform::IoError::custom(platform::IoErrorKind::invalid_data, e.what());
  }
  // A longer file would be set aside as unreadable at the next start: the one on disk stays.
  if (text.size() > kMaxSettingsFileBytes) return too_large_error();
  fs::path temp = with_extension(target, "json.tmp");
  // Forced to disk before the rename, so a crash never leaves an empty settings file.
  if (auto error = platform::write_file_synced(temp, text)) return error;
  if (between_write_and_rename) between_write_and_rename();
  if (auto error = platform::rename_replacing(temp, target)) return error;
  return platform::sync_directory(target.has_parent_path() ? target.parent_path() : fs::path("."));
}

platform::IoStatus write_settings_file(const Settings& settings, const fs::path& path) {
  return write_settings_file(settings, path, {});
}

// The file is written without indentation whenever the indented text would be too long, so it
// fits exactly when that shorter text does: one text to make, not two.
bool settings_file_fits(const Settings& settings) {
  try {
    return json::dump_compact(settings_to_json(settings)).size() <= kMaxSettingsFileBytes;
  } catch (const json::WriteError&) {
    return true;
  }
}

platform::IoStatus save_settings(const Settings& settings, const platform::EnvironmentLookup& env) {
  return save_settings(settings, env, platform::system_clock());
}

platform::IoStatus save_settings(const Settings& settings, const platform::EnvironmentLookup& env,
                                 const platform::Clock& clock) {
  return save_to_location(settings, env, clock, nullptr);
}

platform::IoStatus save_settings(const Settings& settings) { return save_settings(settings, process_lookup); }

platform::IoStatus save_settings_recording(Settings& settings, const platform::EnvironmentLookup& env,
                                           const platform::Clock& clock) {
  std::optional<fs::path> kept;
  platform::IoStatus result = save_to_location(settings, env, clock, &kept);
  if (kept) settings.set_aside_copy = std::move(kept);
  // Once the file was set aside (or found readable), nothing of the user's is left in place.
  if (!result || kept) settings.unreadable_file_in_place = false;
  return result;
}

platform::IoStatus save_settings_recording(Settings& settings) {
  return save_settings_recording(settings, process_lookup, platform::system_clock());
}

Settings load_settings(const platform::EnvironmentLookup& env, const platform::Clock& clock) {
  auto path = resolve_settings_path(env);
  if (!path) return Settings{};
  import_legacy_settings(*path, resolve_legacy_settings_path(env));

  bool rewrite = false;
  if (auto bytes = read_settings_bytes(*path)) {
    try {
      Value value = json::parse(bytes.value());
      rewrite = whole_version(value) != std::optional<std::uint64_t>(CURRENT_SETTINGS_VERSION);
    } catch (const json::ParseError&) {
    }
  }

  ReadOutcome outcome = read_file_outcome(*path, clock);
  // A file that could not be set aside is the only copy of the user's settings: never
  // replace it with defaults.
  if (rewrite && !outcome.unreadable_in_place) {
    if (auto error = write_settings_file(outcome.settings, *path)) {
      log::warn(kTarget, "could not persist migrated settings", {{"error", error->message()}});
    } else {
      log::info(kTarget, "migrated settings to the current schema", {{"version", CURRENT_SETTINGS_VERSION}});
    }
  }
  outcome.settings.unreadable_file_in_place = outcome.unreadable_in_place;
  outcome.settings.set_aside_copy = std::move(outcome.kept);
  return outcome.settings;
}

Settings load_settings() { return load_settings(process_lookup, platform::system_clock()); }

}  // namespace varn::settings
