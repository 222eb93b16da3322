// The settings screen of the open server's server.properties: the catalogue with the
// file's values, and saving checked changes (keeping every other line of the file).
#pragma once

#include "core/error.hpp"
#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"
#include "varn/platform/file_io.hpp"

namespace varn::desktop::cmd {

// Nothing when the write succeeded, else its recorded error.
std::optional<VarnError> properties_file_error(const platform::IoStatus& written, AppState& state);

async::Task<void> server_properties(Call& call);
async::Task<void> save_server_properties(Call& call);

}  // namespace varn::desktop::cmd
