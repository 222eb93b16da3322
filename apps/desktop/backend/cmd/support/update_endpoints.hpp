// Whether this build may check for updates: the updater's endpoints of the application
// configuration ("plugins" → "updater" → "endpoints").
#pragma once

#include <string>
#include <vector>

#include "varn/json/text.hpp"

namespace varn::desktop::support {

// The endpoints in their configured order; entries that are not texts are skipped, and a
// missing or non-list value gives the empty list.
std::vector<std::string> read_update_endpoints(const json::Value& configuration);

// True when at least one endpoint begins with exactly "https://" (case-sensitive).
bool has_secure_update_endpoint(const json::Value& configuration);

}  // namespace varn::desktop::support
