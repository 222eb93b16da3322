/*
 * Collects the facts for a diagnostic report into one summary. It first copies the open server,
 * the supervisor pointer and the saved settings out of the shared state, each under its own short
 * lock. The slow work, such as inspecting the folder and probing Java runtimes, then uses those
 * copies with none of these locks held. Facts that cannot be learned are left unset or given a
 * fallback, so one failure does not cost the rest of the report.
 */
#include "cmd/diagnostics/snapshot.hpp"

#include <memory>
#include <optional>

#include "core/recorder.hpp"
#include "core/state.hpp"
#include "shared/server/properties_catalogue.hpp"
#include "shared/server/summary.hpp"
#include "shared/system/description.hpp"
#include "varn/java/discovery.hpp"
#include "varn/platform/paths.hpp"
#include "varn/server/identify.hpp"
#include "varn/settings/server_list.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop::cmd {

namespace fs = std::filesystem;

namespace {

// What the folder's identification knows: counts only for software that has plugins or mods,
// the Java major from the jar or the Minecraft version.
struct FolderCounts {
  // Unset means unknown or not applicable, which differs from zero: plugin software with an empty
  // plugins folder reports 0, software without plugin support reports nothing.
  std::optional<std::uint64_t> plugins;
  std::optional<std::uint64_t> mods;
  std::optional<std::uint32_t> required_major;
};

FolderCounts identify_counts(const fs::path& folder) {
  FolderCounts counts;
  try {
    auto identity = server::inspect_server_folder(folder);
    if (!identity) return counts;
    if (server::supports_plugins(identity->flavor)) counts.plugins = identity->plugin_count;
    if (server::supports_mods(identity->flavor)) counts.mods = identity->mod_count;
    if (identity->java) counts.required_major = identity->java->minimum;
  } catch (const std::exception&) {
    // One unknown fact: the report shows null for it.
  }
  return counts;
}

std::vector<std::string> detected_runtimes() {
  std::vector<std::string> detected;
  try {
    for (const auto& runtime : java::discover_installations()) detected.push_back(describe_java_runtime(runtime));
  } catch (const std::exception&) {
    // Discards a partly filled list, so a failure part way reads as no runtimes detected, not as a
    // shorter list that looks complete.
    detected.clear();
  }
  return detected;
}

}  // namespace

std::string describe_java_runtime(const java::JavaInstallation& runtime) {
  return "Java " + runtime.version.full + " (" + runtime.vendor.value_or("unknown vendor") + ", " +
         (runtime.is_jdk ? "JDK" : "JRE") + (java::is_64_bit(runtime) ? "" : ", 32-bit") + ")";
}

std::optional<json::Value> report_settings_value(const settings::AppSettings& app) {
  try {
    return settings::app_settings_to_json(app);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

diagnostics::ReportSummary collect_diagnostics_snapshot(AppState& state, const platform::Clock& clock) {
  std::optional<OpenServer> open;
  {
    auto slot = state.lock_open_server();
    // Copies the whole record, so the server closing or changing later does not affect this
    // report.
    open = *slot;
  }
  std::shared_ptr<supervisor::Supervisor> supervisor;
  {
    auto slot = state.lock_supervisor();
    // The shared pointer keeps the supervisor alive for the reads below, even if the state drops
    // it meanwhile.
    supervisor = *slot;
  }
  std::string entry_name;
  std::optional<std::uint32_t> entry_heap;
  std::optional<json::Value> settings_value;
  {
    auto s = state.lock_settings();
    if (open) {
      // The entry points into the locked settings, so its fields are copied out before the lock
      // goes. A server missing from the list leaves the name empty and the heap unset.
      if (const settings::ServerEntry* entry = settings::find_server(*s, open->folder)) {
        entry_name = entry->name;
        entry_heap = entry->heap_mb;
      }
    }
    settings_value = report_settings_value(s->app);
  }

  std::optional<std::string> java_in_use;
  // Known only through a supervisor; without one, both the server facts and the runtimes section
  // leave it unset.
  if (supervisor) java_in_use = platform::path_display(supervisor->spec().java);

  diagnostics::ReportSummary summary;
  if (open) {
    diagnostics::ServerFacts facts;
    facts.server_id = open->id;
    facts.name = entry_name;
    facts.directory = platform::path_display(open->folder);
    facts.platform = open->platform.value_or("");
    facts.minecraft_version = open->minecraft_version;
    // No supervisor is reported as "never_started", which keeps it apart from the states a
    // supervisor reports itself.
    facts.state = supervisor ? std::string(supervisor::state_name(supervisor->current_state())) : "never_started";
    facts.heap_mb = entry_heap;
    facts.java_in_use = java_in_use;
    facts.eula = shared::eula_word(open->folder);
    // Falls back to "world" when no world folder name can be read.
    facts.world_name = shared::world_folder_name(open->folder).value_or("world");
    FolderCounts counts = identify_counts(open->folder);
    facts.plugin_count = counts.plugins;
    facts.mod_count = counts.mods;
    // Belongs to the runtimes section though it comes from the folder's inspection, so it stays
    // unset when no server is open.
    summary.runtimes.required_major = counts.required_major;
    summary.server = std::move(facts);
  }

  summary.runtimes.detected = detected_runtimes();
  summary.runtimes.selected = java_in_use;

  const shared::SystemDescription described = shared::describe_system(state);
  diagnostics::SystemFacts& system = summary.system;
  system.varn_version = described.version;
  system.build_profile = std::string(described.build_profile);
  system.release_channel = std::string(described.channel);
  system.os = "Windows";
  system.os_version = described.os;
  system.arch = std::string(described.arch);
  system.cpu_count = described.cpu_count;
  system.total_memory_mb = described.memory_mb;
  system.generated_at = format_utc_timestamp(clock);

  const auto errors = state.recent_errors();
  summary.recent_errors.assign(errors.begin(), errors.end());
  summary.settings = std::move(settings_value);
  summary.log_dir = state.log_dir();
  // Left unset without an open server, while the log folder above is set either way.
  if (open) summary.server_dir = open->folder;
  return summary;
}

}  // namespace varn::desktop::cmd
