// The open server's launch settings (heap and pinned Java), changing them while it is
// stopped, and the Java runtimes found on the computer.
#pragma once

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop::cmd {

async::Task<void> launch_settings(Call& call);
async::Task<void> set_launch_settings(Call& call);
async::Task<void> list_java(Call& call);

}  // namespace varn::desktop::cmd
