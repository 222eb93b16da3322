// The open server's scheduled tasks: list, save (create or edit in place), delete, run now.
// The lists live in the server's settings entry, found by its folder.
#pragma once

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop::cmd {

async::Task<void> list_schedules(Call& call);
async::Task<void> save_schedule(Call& call);
async::Task<void> delete_schedule(Call& call);
async::Task<void> run_schedule_now(Call& call);

}  // namespace varn::desktop::cmd
