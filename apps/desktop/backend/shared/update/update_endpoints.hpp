// Whether this build may check for updates: the updater's endpoints of the application
// configuration ("plugins" → "updater" → "endpoints").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "varn/json/text.hpp"

namespace varn::desktop::shared {

// The endpoints in their configured order; entries that are not texts are skipped, and a
// missing or non-list value gives the empty list.
std::vector<std::string> read_update_endpoints(const json::Value& configuration);

// True when at least one endpoint begins with exactly "https://" (case-sensitive).
bool has_secure_update_endpoint(const json::Value& configuration);

// The updater's public key ("plugins" → "updater" → "pubkey"); empty when there is none.
std::string update_public_key(const json::Value& configuration);

// Whether updates are set up: an https endpoint and a public key that reads. A build with a
// placeholder endpoint and no key is not set up, so it never asks anyone.
bool updates_configured(const json::Value& configuration);

}  // namespace varn::desktop::shared
