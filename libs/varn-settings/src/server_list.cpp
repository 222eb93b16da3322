/*
 * Keeps the list of servers in a Settings object, using a text key per folder so that different
 * spellings of one folder meet in one entry. Lookup, stamping, removal and clearing a run all
 * compare such keys, while the listing functions return copies that leave the settings as they
 * are.
 */
#include "varn/settings/server_list.hpp"

#include "varn/platform/unicode.hpp"

#include <algorithm>

namespace varn::settings {

namespace fs = std::filesystem;

// Both kinds of slash are trimmed, so "/srv/a/" and "/srv/a" agree even when the folder does not
// resolve. A root of "/" becomes an empty key, which still matches itself because both sides are
// built here.
std::string make_directory_key(const fs::path& dir, platform::PathCase path_case) {
  auto canonical = platform::canonical_path(dir);
  std::string text = platform::path_display(canonical ? *canonical : dir);
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  if (path_case == platform::PathCase::insensitive) text = platform::to_lower(text);
  return text;
}

std::string display_name_for_dir(const fs::path& dir) {
  fs::path last;
  for (const auto& component : dir.relative_path()) {
    // A trailing separator yields an empty last component; skipping it lets "/srv/My Server/" give
    // "My Server".
    if (component.empty() || component == ".") continue;
    last = component;
  }
  if (last.empty() || last == "..") return platform::path_display(dir);
  return platform::path_display(last);
}

namespace {

// One body serves const and mutable settings. The front() in the return type is never evaluated,
// so an empty list is fine.
template <class S>
auto find_in(S& settings, const fs::path& dir) -> decltype(&settings.servers.front()) {
  const std::string key = make_directory_key(dir);
  for (auto& entry : settings.servers) {
    // The stored folder's key is worked out anew for each entry, which can reach the file system,
    // so the cost grows with the list.
    if (make_directory_key(entry.directory) == key) return &entry;
  }
  return nullptr;
}

}  // namespace

const ServerEntry* find_server(const Settings& settings, const fs::path& dir) { return find_in(settings, dir); }
ServerEntry* find_server(Settings& settings, const fs::path& dir) { return find_in(settings, dir); }

ServerEntry& touch_server(Settings& settings, const fs::path& dir, const platform::Clock& clock) {
  ServerEntry* entry = find_server(settings, dir);
  if (entry == nullptr) {
    ServerEntry fresh;
    fresh.id = new_server_id(clock);
    fresh.directory = dir;
    fresh.name = display_name_for_dir(dir);
    fresh.added_at_ms = platform::now_unix_ms(clock);
    fresh.last_opened_ms = fresh.added_at_ms;
    settings.servers.push_back(std::move(fresh));
    // The pointer is taken after push_back, which may move the entries to new storage.
    entry = &settings.servers.back();
  }
  // Runs for found and new entries alike, so a new one is stamped again and may be opened slightly
  // later than it was added.
  entry->last_opened_ms = platform::now_unix_ms(clock);
  return *entry;
}

void remove_server(Settings& settings, const fs::path& dir) {
  const std::string key = make_directory_key(dir);
  std::erase_if(settings.servers, [&](const ServerEntry& e) { return make_directory_key(e.directory) == key; });
}

std::vector<ServerEntry> sort_servers_by_last_opened(const Settings& settings) {
  std::vector<ServerEntry> out = settings.servers;
  std::stable_sort(out.begin(), out.end(),
                   [](const ServerEntry& a, const ServerEntry& b) { return a.last_opened_ms > b.last_opened_ms; });
  return out;
}

bool clear_run_record(Settings& settings, const std::filesystem::path& dir, const RunRecord& checked) {
  ServerEntry* entry = find_server(settings, dir);
  // An entry without a run also differs from the checked record, so it answers false here.
  if (!entry || entry->last_run != checked) return false;
  entry->last_run.reset();
  return true;
}

std::vector<ServerEntry> list_servers_with_last_run(const Settings& settings) {
  std::vector<ServerEntry> out;
  for (const auto& entry : settings.servers) {
    if (entry.last_run) out.push_back(entry);
  }
  return out;
}

}  // namespace varn::settings
