/*
 * Reads and changes the automatic-backup policy kept in the open server's settings entry. Both
 * commands answer with the view from build_backup_policy_view, so the page gets the same shape
 * after reading and after saving. The settings are touched only under their lock, in short scopes
 * that end before anything is awaited. A change is made in memory first, then persisted, then
 * logged and answered.
 */
#include "cmd/schedules/policy.hpp"

#include <algorithm>

#include "core/log_targets.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/stored_values.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/commands.hpp"
#include "dispatch/reject.hpp"
#include "varn/json/read.hpp"
#include "varn/log/log.hpp"
#include "varn/settings/server_list.hpp"

namespace varn::desktop::cmd {

namespace {

using settings::BackupInterval;

// The switch has no default, so a compiler can warn when a new interval lacks a label; a value
// outside the enum gives an empty label.
std::string_view interval_label(BackupInterval interval) {
  switch (interval) {
    case BackupInterval::off:
      return "Off";
    case BackupInterval::every_six_hours:
      return "Every 6 hours";
    case BackupInterval::every_twelve_hours:
      return "Every 12 hours";
    case BackupInterval::daily:
      return "Daily";
  }
  return {};
}

// Each option's value uses the same name function as the view's "interval", so the page can match
// the current choice against the list.
json::Value interval_options() {
  json::Value options = json::Value::array();
  for (BackupInterval interval : json::enum_values(settings::backup_interval_name)) {
    json::Value option = json::Value::object();
    option["value"] = std::string(settings::backup_interval_name(interval));
    option["label"] = std::string(interval_label(interval));
    options.push_back(std::move(option));
  }
  return options;
}

}  // namespace

Result<json::Value> build_backup_policy_view(AppState& state) {
  auto folder = state.require_open_server_dir();
  if (!folder) return std::move(folder).error();
  settings::BackupPolicy policy;
  policy.keep_automatic = kDefaultKeepAutomatic;
  {
    // The lock covers only the copy of the policy. With no entry for the folder, the defaults set
    // above stand.
    auto s = state.lock_settings();
    if (const settings::ServerEntry* entry = settings::find_server(*s, *folder)) policy = entry->backup;
  }
  json::Value view = json::Value::object();
  view["interval"] = std::string(settings::backup_interval_name(policy.interval));
  view["keepAutomatic"] = policy.keep_automatic;
  view["lastAutomaticMs"] = policy.last_automatic_ms ? json::Value(*policy.last_automatic_ms) : json::Value(nullptr);
  view["options"] = interval_options();
  return view;
}

async::Task<void> backup_policy(Call& call) {
  auto view = build_backup_policy_view(call.app->state());
  if (!view) reject(std::move(view).error());
  call.reply.resolve(std::move(view).value());
  co_return;
}

async::Task<void> set_backup_policy(Call& call) {
  Args args(call);
  const settings::BackupInterval interval = args.required("interval", settings::visit_backup_interval);
  // A number out of range is moved to the nearest bound and saved, not refused.
  const std::uint64_t keep = std::clamp(args.required("keepAutomatic", json::read_integer<std::uint64_t>),
                                        kKeepAutomaticMin, kKeepAutomaticMax);
  AppState& state = call.app->state();
  auto folder = state.require_open_server_dir();
  if (!folder) reject(std::move(folder).error());
  bool kept = false;
  {
    auto s = state.lock_settings();
    // Only these two fields are changed, so the time of the last automatic backup survives a
    // policy change.
    kept = change_keeping_file_readable(*s, [&](settings::Settings& changed) {
      settings::ServerEntry& entry = settings::touch_server(changed, *folder);
      entry.backup.interval = interval;
      entry.backup.keep_automatic = keep;
    });
  }
  // Rejecting waits until the settings lock is released, because recording the error takes a lock
  // of its own.
  if (!kept) reject(record_error(state, settings_full_error("save backup policy")));
  auto saving = state.persist_settings();
  co_await std::move(saving);
  log::info(kBackupsLogTarget, "backup policy updated",
            {{"interval", settings::backup_interval_display_name(interval)}, {"keep", keep}});
  // Built anew from the settings, so the reply shows the clamped number, not the one sent. It can
  // still fail if no server is open after the wait.
  auto view = build_backup_policy_view(state);
  if (!view) reject(std::move(view).error());
  call.reply.resolve(std::move(view).value());
  co_return;
}

}  // namespace varn::desktop::cmd
