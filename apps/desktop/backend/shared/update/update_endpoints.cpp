/*
 * Reads the update endpoints and the public key from the "updater" object under "plugins" in the
 * configuration, and decides from both whether updates are set up.
 */
#include "shared/update/update_endpoints.hpp"

#include <algorithm>
#include <string_view>

#include "varn/update/minisign.hpp"

namespace varn::desktop::shared {

// Each level is checked for its type before the next lookup, so a missing or wrongly typed level
// gives an empty list instead of an exception.
std::vector<std::string> read_update_endpoints(const json::Value& configuration) {
  std::vector<std::string> out;
  if (!configuration.is_object()) return out;
  auto plugins = configuration.find("plugins");
  if (plugins == configuration.end() || !plugins->is_object()) return out;
  auto updater = plugins->find("updater");
  if (updater == plugins->end() || !updater->is_object()) return out;
  auto endpoints = updater->find("endpoints");
  if (endpoints == updater->end() || !endpoints->is_array()) return out;
  for (const auto& entry : *endpoints) {
    // Entries of another type are skipped without failing the rest: two strings and a number give
    // two endpoints, in their original order.
    if (entry.is_string()) out.push_back(entry.get<std::string>());
  }
  return out;
}

bool has_secure_update_endpoint(const json::Value& configuration) {
  auto endpoints = read_update_endpoints(configuration);
  // One matching entry is enough, and an empty list gives false.
  return std::any_of(endpoints.begin(), endpoints.end(),
                     [](const std::string& url) { return std::string_view(url).starts_with("https://"); });
}

std::string update_public_key(const json::Value& configuration) {
  if (!configuration.is_object()) return {};
  auto plugins = configuration.find("plugins");
  if (plugins == configuration.end() || !plugins->is_object()) return {};
  auto updater = plugins->find("updater");
  if (updater == plugins->end() || !updater->is_object()) return {};
  auto key = updater->find("pubkey");
  return key != updater->end() && key->is_string() ? key->get<std::string>() : std::string();
}

bool updates_configured(const json::Value& configuration) {
  // The key is parsed only after an https endpoint was found, and it has to parse, not merely be
  // present.
  return has_secure_update_endpoint(configuration) && varn::update::parse_public_key(update_public_key(configuration));
}

}  // namespace varn::desktop::shared
