// The open server's automatic-backup policy: how often it is backed up by itself and how
// many automatic backups retention keeps.
#pragma once

#include "core/result.hpp"
#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"
#include "varn/json/json.hpp"
#include "varn/settings/records.hpp"

namespace varn::desktop::cmd {

using settings::kDefaultKeepAutomatic;
using settings::kKeepAutomaticMax;
using settings::kKeepAutomaticMin;

// {interval, keepAutomatic, lastAutomaticMs, options}; off, 10 and null for a server
// without a settings entry.
Result<json::Value> build_backup_policy_view(AppState& state);

async::Task<void> backup_policy(Call& call);
async::Task<void> set_backup_policy(Call& call);

}  // namespace varn::desktop::cmd
