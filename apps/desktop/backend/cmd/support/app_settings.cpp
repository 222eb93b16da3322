/*
 * Shows and changes the application-wide settings. A change arrives as a patch of optional fields,
 * is checked in full and applied under the settings lock, then saved, and the answer is a fresh
 * view built from what is now held. The two first-use flags take a shorter path that sets one
 * boolean and saves. The lock is released before each wait for saving and before an error is
 * recorded. The memory advice in the view is computed from the machine's total, where 0 stands for
 * an unknown size.
 */
#include "cmd/support/app_settings.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <system_error>

#include "cmd/support/wording.hpp"
#include "core/outside.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/stored_values.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/commands.hpp"
#include "dispatch/reject.hpp"
#include "shared/server/wording.hpp"
#include "varn/json/read.hpp"
#include "varn/platform/paths.hpp"
#include "varn/platform/unicode.hpp"
#include "varn/settings/locations.hpp"

namespace fs = std::filesystem;

namespace varn::desktop::cmd {

namespace {

using json::Absent;
using json::Field;
using json::Value;

// Describes one patch key. The reader is pasted in as text, so the lambda captures nothing, and
// read_optional fills the matching optional member. An absent key is allowed and leaves that
// member empty, meaning no change.
#define VARN_PATCH_FIELD(key, member, reader)                                                                         \
  Field<AppSettingsPatch> {                                                                                           \
    key, [](AppSettingsPatch& p, const Value& v) { p.member = json::read_optional(v, reader); }, Absent::use_default, \
        Absent::required                                                                                              \
  }

std::string read_text(const Value& v) { return json::read_string(v); }

// A new setting needs a line here, a member in AppSettingsPatch and a step in apply_patch; without
// the last it would be read and then ignored.
const Field<AppSettingsPatch> kPatchFields[] = {
    VARN_PATCH_FIELD("defaultHeapMb", default_heap_mb, json::read_integer<std::uint32_t>),
    VARN_PATCH_FIELD("serversDir", servers_dir, read_text),
    VARN_PATCH_FIELD("checkForUpdates", check_for_updates, json::read_bool),
    VARN_PATCH_FIELD("notifications", notifications, settings::deserialize_notification_settings),
};

#undef VARN_PATCH_FIELD

std::uint32_t clamp_u32(std::uint64_t value) {
  // Values above 4294967295 become that number instead of wrapping round to a small one.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Links and ".." are resolved first, so no spelling of the program's own folder gets past.
bool inside_install_dir(const std::string& folder) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::path(folder), ec);
  // When the path cannot be resolved on disk, it is tidied as text alone: "a/b/../c" becomes
  // "a/c".
  if (ec) resolved = fs::path(folder).lexically_normal();
  return settings::is_inside_install_dir(resolved);
}

// Checks the patch against the settings held and applies it whole, or gives the first refusal
// and changes nothing. The caller holds the settings lock.
std::optional<VarnError> apply_patch(settings::AppSettings& app, const AppSettingsPatch& patch,
                                     const Outside& outside) {
  if (patch.default_heap_mb) {
    const std::uint64_t machine_mb = machine_memory_mb(outside);
    // The upper limit is skipped when the machine's memory is unknown. With 16384 MB, a heap of
    // 16384 is accepted and 16385 refused.
    if (*patch.default_heap_mb < settings::kMinimumHeapMb || (machine_mb > 0 && *patch.default_heap_mb > machine_mb))
      return heap_refusal(machine_mb);
  }
  std::optional<std::string> folder;
  if (patch.servers_dir) {
    // Trimmed before the checks, so the text that is checked is also the text that is stored. A
    // value of blanks becomes empty, which skips the install folder check and means a return to
    // the default folder.
    folder = std::string(platform::trim_white_space(*patch.servers_dir));
    if (path_too_long(*folder)) return path_too_long_error(ErrorComponent::settings, "save settings");
    if (!folder->empty() && inside_install_dir(*folder))
      return shared::install_folder_refusal().add_context("path", *folder);
  }
  // All refusals lie above this point. Keeping new checks there is what makes the patch apply
  // whole or not at all.
  if (patch.default_heap_mb) app.default_heap_mb = *patch.default_heap_mb;
  if (folder) {
    if (folder->empty()) {
      // Clears the stored folder rather than storing an empty path, so the view falls back to the
      // default one.
      app.servers_dir.reset();
    } else {
      app.servers_dir = fs::path(*folder);
    }
  }
  if (patch.check_for_updates) app.check_for_updates = *patch.check_for_updates;
  if (patch.notifications) app.notifications = *patch.notifications;
  return std::nullopt;
}

}  // namespace

// The steps include their upper bound: 16384 MB gives 4096, 16385 gives 6144. An unknown size gets
// the middle value of 4096.
std::uint32_t recommended_heap_mb(std::uint64_t machine_mb) {
  if (machine_mb == 0) return 4096;
  if (machine_mb <= 4096) return 2048;
  if (machine_mb <= 8192) return 3072;
  if (machine_mb <= 16384) return 4096;
  if (machine_mb <= 32768) return 6144;
  return 8192;
}

std::uint32_t comfortable_maximum_mb(std::uint64_t machine_mb) {
  if (machine_mb == 0) return 8192;
  const std::uint64_t three_quarters = machine_mb * 3 / 4;
  const std::uint64_t less_reserve = machine_mb >= 4096 ? machine_mb - 4096 : 0;
  // The smaller of three quarters and all but 4096 MB, never under 1024. For 8192 that is
  // min(6144, 4096), so 4096; for 32768 it is min(24576, 28672), so 24576; for 4096 the reserve
  // leaves 0 and the floor gives 1024.
  return clamp_u32(std::max<std::uint64_t>(std::min(three_quarters, less_reserve), 1024));
}

AppSettingsPatch read_app_settings_patch(const Value& value) {
  return json::read_record<AppSettingsPatch>(value, "struct AppSettingsPatch", std::span(kPatchFields));
}

Value build_app_settings_view(AppState& state) {
  Value view = Value::object();
  // Held until the view is complete, because app below refers into the locked settings. The caller
  // must therefore not hold this lock already.
  auto s = state.lock_settings();
  const settings::AppSettings& app = s->app;
  const std::uint64_t machine_mb = machine_memory_mb(state.outside());
  // The default folder is resolved for display only and is not stored; serversDirIsDefault tells
  // the two cases apart. If neither exists, the text is empty.
  std::optional<fs::path> folder = app.servers_dir ? app.servers_dir : settings::resolve_default_servers_dir();
  view["defaultHeapMb"] = app.default_heap_mb;
  view["serversDir"] = folder ? platform::path_display(*folder) : std::string();
  view["serversDirIsDefault"] = !app.servers_dir.has_value();
  view["checkForUpdates"] = app.check_for_updates;
  view["channel"] = std::string(settings::update_channel_name(app.channel));
  view["notifications"] = settings::serialize_notification_settings(app.notifications);
  view["firstRunCompleted"] = app.first_run_completed;
  view["alphaNoticeAcknowledged"] = app.alpha_notice_acknowledged;
  view["machineMemoryMb"] = machine_mb;
  view["recommendedHeapMb"] = recommended_heap_mb(machine_mb);
  view["comfortableMaximumMb"] = comfortable_maximum_mb(machine_mb);
  return view;
}

async::Task<void> app_settings(Call& call) {
  call.reply.resolve(build_app_settings_view(call.app->state()));
  co_return;
}

async::Task<void> set_app_settings(Call& call) {
  const AppSettingsPatch patch = Args(call).required("patch", read_app_settings_patch);
  AppState& state = call.app->state();
  std::optional<VarnError> refused;
  bool kept = false;
  {
    auto s = state.lock_settings();
    // The refusal leaves the callback through the captured variable, and the returned flag tells
    // whether the change was kept. The refusal is tested first below, so the user sees the
    // specific reason rather than the general one.
    kept = change_keeping_file_readable(
        *s, [&](settings::Settings& changed) { refused = apply_patch(changed.app, patch, state.outside()); });
  }
  // Recorded once the settings lock is released: the recent errors have a lock of their own.
  if (refused) reject(record_error(state, std::move(*refused)));
  if (!kept) reject(record_error(state, settings_full_error("save settings")));
  auto saving = state.persist_settings();
  co_await std::move(saving);
  call.reply.resolve(build_app_settings_view(state));
  co_return;
}

namespace {

// The pointer to member selects which flag to set, so both commands share one path. The flag is
// only ever set to true here, so a repeated call leaves the same value and saves again.
async::Task<void> set_flag(AppState& state, bool settings::AppSettings::*flag) {
  {
    auto s = state.lock_settings();
    s->app.*flag = true;
  }
  auto saving = state.persist_settings();
  co_await std::move(saving);
}

}  // namespace

async::Task<void> complete_first_run(Call& call) {
  auto setting = set_flag(call.app->state(), &settings::AppSettings::first_run_completed);
  // The reply is sent after this wait, so the front-end hears back once the saving step has
  // finished.
  co_await std::move(setting);
  call.reply.resolve(nullptr);
}

async::Task<void> acknowledge_alpha_notice(Call& call) {
  auto setting = set_flag(call.app->state(), &settings::AppSettings::alpha_notice_acknowledged);
  co_await std::move(setting);
  call.reply.resolve(nullptr);
}

}  // namespace varn::desktop::cmd
