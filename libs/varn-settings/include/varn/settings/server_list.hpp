// Finding, creating, stamping, removing and ordering the known servers. Servers are
// matched by folder, through a key computed at the moment of comparison. Nothing here
// locks or saves: callers hold the settings lock and save afterwards.
#pragma once

#include "varn/platform/clock.hpp"
#include "varn/platform/paths.hpp"
#include "varn/settings/records.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace varn::settings {

// The folder's canonical form when it resolves, else the path as given; as text,
// trailing separators removed; lower-cased only where file names ignore case.
std::string make_directory_key(const std::filesystem::path& dir,
                               platform::PathCase path_case = platform::native_path_case);

// The folder's last component ("My Server"), or the whole path when it has none ("/").
std::string display_name_for_dir(const std::filesystem::path& dir);

// The first entry for the folder, or nullptr.
const ServerEntry* find_server(const Settings& settings, const std::filesystem::path& dir);
ServerEntry* find_server(Settings& settings, const std::filesystem::path& dir);

// The entry for the folder, appended when there is none, with lastOpenedMs stamped now.
// The reference stays valid until the server list changes.
ServerEntry& touch_server(Settings& settings, const std::filesystem::path& dir,
                          const platform::Clock& clock = platform::system_clock());

// Removes every entry for the folder; unknown folders are no error.
void remove_server(Settings& settings, const std::filesystem::path& dir);

// A copy of every entry, newest lastOpenedMs first; equal times keep list order.
std::vector<ServerEntry> sort_servers_by_last_opened(const Settings& settings);

// Clears the folder's run record when it is still exactly `checked`: a record written since
// (a newer run) stays. Answers whether it cleared one.
bool clear_run_record(Settings& settings, const std::filesystem::path& dir, const RunRecord& checked);

// The entries that carry a run record, in list order.
std::vector<ServerEntry> list_servers_with_last_run(const Settings& settings);

}  // namespace varn::settings
