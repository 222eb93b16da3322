// What a command takes into the settings: texts no longer than anyone types, and only changes
// after which the settings file is still one that the next start reads back.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <utility>

#include "varn/settings/records.hpp"
#include "varn/settings/store.hpp"

namespace varn::desktop {

// Far beyond what anyone types, in characters.
inline constexpr std::size_t kLongestName = 256;  // a server's or a scheduled task's
// The longest command Minecraft keeps anywhere (a command block's).
inline constexpr std::size_t kLongestConsoleCommand = 32500;
// A scheduled task's id is made by the page, not typed: in bytes.
inline constexpr std::size_t kLongestTaskIdBytes = 256;

// Whether the UTF-8 `text` holds more than `characters` characters (code points).
bool longer_than(std::string_view text, std::size_t characters);

// Whether a path given as text is longer than the system takes.
bool path_too_long(std::string_view path);

// Applies `change` to a copy of the settings held and keeps it only when the settings would
// still save as a file that loading reads; otherwise the settings stay as they were and the
// answer is false. The caller holds the settings lock.
//
// Every command that adds to the settings or lengthens a value goes through here. A change
// that only takes something away (forgetting a server, deleting a task, clearing a run
// record) needs no check: it never lengthens the file, and loading takes only settings that
// save within the cap. The background
// passes' stamps (the last automatic backup, a task's last run) are kept whatever the size:
// a pass whose stamp was refused would be due again at the next tick.
template <class Change>
bool change_keeping_file_readable(settings::Settings& held, Change&& change) {
  settings::Settings changed = held;
  std::forward<Change>(change)(changed);
  if (!settings::settings_file_fits(changed)) return false;
  held = std::move(changed);
  return true;
}

// Whether the settings held would still save as a file that loading reads after `change`,
// which is made to a copy: the settings held stay as they are.
template <class Change>
bool change_would_fit(const settings::Settings& held, Change&& change) {
  settings::Settings changed = held;
  std::forward<Change>(change)(changed);
  return settings::settings_file_fits(changed);
}

// Whether the entry of the server in `folder` could take the record of a run of `java`, at
// the longest a record is written: a start is refused before its record could not be kept.
bool run_record_fits(const settings::Settings& held, const std::filesystem::path& folder,
                     const std::filesystem::path& java);

}  // namespace varn::desktop
