// The support group's words for the user: the Java installer's failures and refusals, the links
// and log folder it opens, and the application settings it refuses.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "varn/runtime/error.hpp"

namespace varn::desktop::cmd {

// What the user reads when the installer fails.
VarnError java_install_user_error(const runtime::RuntimeError& error);
// A Java major no Minecraft server uses.
VarnError java_major_out_of_range_error(std::uint32_t major);
// No folder to keep downloaded runtimes in.
VarnError no_runtimes_folder_error();

// A link that is not one of VARN's own, the browser that would not start (`technical` why), and
// a log folder that was never made.
VarnError unexpected_link_error();
VarnError browser_failed_error(std::string_view technical);
VarnError no_log_folder_error();

// A default heap outside 512 MB to the machine's `machine_mb` MiB.
VarnError heap_refusal(std::uint64_t machine_mb);

}  // namespace varn::desktop::cmd
