// Creating a new server: the folder is checked, provisioned (jar downloaded and verified,
// first server.properties written) with progress events, then opened like any other.
#pragma once

#include <cstdint>
#include <optional>

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"
#include "varn/json/text.hpp"
#include "varn/provision/provision.hpp"

namespace varn::desktop::cmd {

// The create screen's answers: an object with the fourteen keys, or an array of the
// fourteen values in their order. Only types and ranges are checked here.
provision::NewServerSpec read_new_server_spec(const json::Value& value);

// "provision:progress" with [done, total], total null when unknown. A failed emit is ignored.
void emit_provision_progress(EventEmitter& emitter, std::uint64_t done, std::optional<std::uint64_t> total);

async::Task<void> create_server(Call& call);

}  // namespace varn::desktop::cmd
