// What a new server can be built from, and the Minecraft versions a source offers.
#pragma once

#include <string>

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"
#include "varn/json/text.hpp"
#include "varn/provision/error.hpp"

namespace varn::desktop::cmd {

// "paper" or "vanilla", exactly; anything else is the reader's unknown-value error.
provision::ServerSource read_server_source(const json::Value& value);

// The provisioning error's message, then ": " and each cause.
std::string provision_error_text(const provision::ProvisionError& error);

async::Task<void> list_server_sources(Call& call);
async::Task<void> list_server_versions(Call& call);

}  // namespace varn::desktop::cmd
