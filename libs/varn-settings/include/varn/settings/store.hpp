// Loading the settings file once at start-up (one-time import from the previous
// product name, schema migration, unreadable files set aside) and saving it atomically.
// Log targets: varn_settings, and varn_settings::migrate for the import.
#pragma once

#include "varn/json/json.hpp"
#include "varn/platform/clock.hpp"
#include "varn/platform/file_io.hpp"
#include "varn/platform/known_folders.hpp"
#include "varn/settings/records.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace varn::settings {

// The file's content could not be turned into Settings.
class SettingsError : public std::runtime_error {
 public:
  enum class Kind {
    read_as,  // "settings could not be read as version {version}: {cause}"
    newer,    // "settings are version {version}, which is newer than this build understands (2)"
  };
  static SettingsError read_as(std::uint64_t version, std::string cause);
  static SettingsError newer(std::uint64_t found);

  Kind kind() const noexcept { return kind_; }
  std::uint64_t version() const noexcept { return version_; }   // read_as: tried; newer: found
  const std::string& cause() const noexcept { return cause_; }  // read_as only
  std::uint32_t supported() const noexcept { return CURRENT_SETTINGS_VERSION; }

 private:
  SettingsError(Kind kind, std::uint64_t version, std::string cause, const std::string& message)
      : std::runtime_error(message), kind_(kind), version_(version), cause_(std::move(cause)) {}
  Kind kind_;
  std::uint64_t version_;
  std::string cause_;
};

// The largest settings file that is read; a longer one counts as unreadable. No save writes a
// longer one, so what is saved is always read back. The file is written indented, or without
// indentation when only that stays within the cap; loading takes no file whose settings would
// not save within it, so settings that were read can always be saved back.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 4 * 1024 * 1024;

// Whether saving these settings writes a file that loading reads back (its text, indented or
// not, no longer than kMaxSettingsFileBytes). Settings that cannot be written at all, a path
// that is not UTF-8, are no question of size: true.
bool settings_file_fits(const Settings& settings);

// Never fails: every problem ends in fresh defaults with a log event. Without a settings
// location nothing is read, written or logged.
Settings load_settings();
Settings load_settings(const platform::EnvironmentLookup& env, const platform::Clock& clock);

// Writes the whole file at the settings location; fails with kind `other`
// "no settings location on this platform" when there is none.
platform::IoStatus save_settings(const Settings& settings);
platform::IoStatus save_settings(const Settings& settings, const platform::EnvironmentLookup& env);
// Settings loaded with `unreadable_file_in_place` first set the unreadable file aside (the
// clock names the copy); when that still fails nothing is written and the error says so.
platform::IoStatus save_settings(const Settings& settings, const platform::EnvironmentLookup& env,
                                 const platform::Clock& clock);
// The application's save: as save_settings, and it records what the save did to the file in
// place: a file set aside on the way is named in `set_aside_copy`, and `unreadable_file_in_place`
// is cleared once nothing of the user's is left there.
platform::IoStatus save_settings_recording(Settings& settings);
platform::IoStatus save_settings_recording(Settings& settings, const platform::EnvironmentLookup& env,
                                           const platform::Clock& clock);

// The atomic write: settings.json.tmp beside the file, written and forced to disk, renamed
// over the file, then the folder forced to disk. When the path is a link, the file it names
// is written that way (the temporary file beside it) and the link stays. The text is indented unless only the
// text without indentation fits the cap. A path that is not UTF-8 fails with kind `invalid_data`, settings
// longer than kMaxSettingsFileBytes either way with kind `too_large`; then nothing is written.
platform::IoStatus write_settings_file(const Settings& settings, const std::filesystem::path& path);
// The same, calling `between_write_and_rename` after the temporary file is on disk (crash tests).
platform::IoStatus write_settings_file(const Settings& settings, const std::filesystem::path& path,
                                       const std::function<void()>& between_write_and_rename);

// Reads, parses and migrates one file; never fails.
Settings read_settings_file(const std::filesystem::path& path, const platform::Clock& clock = platform::system_clock());

// Copies the previous product's settings file once, when there is no settings file yet.
void import_legacy_settings(const std::filesystem::path& settings_path,
                            const std::optional<std::filesystem::path>& legacy_path);

// Migration to the current schema and the typed read. Throws SettingsError.
Settings migrate_settings_value(json::Value value);

// Renames the file to settings.corrupt-{ms}.json in the same folder.
platform::IoStatus keep_unreadable_settings(const std::filesystem::path& path,
                                            const platform::Clock& clock = platform::system_clock());
// The same, giving the new path.
platform::IoResult<std::filesystem::path> set_aside_unreadable_settings(
    const std::filesystem::path& path, const platform::Clock& clock = platform::system_clock());

}  // namespace varn::settings
