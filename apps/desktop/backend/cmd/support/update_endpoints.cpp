/*
 * Reads the update endpoints out of the application configuration and tells whether one of them
 * uses HTTPS. The second answer is drawn from the list the first builds, so entries skipped there
 * do not count.
 */
#include "cmd/support/update_endpoints.hpp"

#include <algorithm>
#include <string_view>

namespace varn::desktop::support {

std::vector<std::string> read_update_endpoints(const json::Value& configuration) {
  std::vector<std::string> out;
  // Each level must prove to be an object before find looks inside it, so an incomplete
  // configuration ends in an empty list.
  if (!configuration.is_object()) return out;
  auto plugins = configuration.find("plugins");
  if (plugins == configuration.end() || !plugins->is_object()) return out;
  auto updater = plugins->find("updater");
  if (updater == plugins->end() || !updater->is_object()) return out;
  auto endpoints = updater->find("endpoints");
  if (endpoints == updater->end() || !endpoints->is_array()) return out;
  for (const auto& entry : *endpoints) {
    if (entry.is_string()) out.push_back(entry.get<std::string>());
  }
  return out;
}

bool has_secure_update_endpoint(const json::Value& configuration) {
  auto endpoints = read_update_endpoints(configuration);
  // One match is enough, whatever the other endpoints are; an empty list gives false.
  return std::any_of(endpoints.begin(), endpoints.end(),
                     [](const std::string& url) { return std::string_view(url).starts_with("https://"); });
}

}  // namespace varn::desktop::support
