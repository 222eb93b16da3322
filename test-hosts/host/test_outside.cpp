/*
 * Turns environment variables into the options the application state is built with. An unset
 * variable leaves the default of its field alone, so a test names just what it replaces. Values
 * are read when these functions are called; a number counts only if the whole text parses.
 */
#include "test_outside.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace varn::desktop::headless {

Outside outside_from_test_environment() {
  Outside outside;
  if (const char* base = std::getenv("VARN_TEST_MANIFEST_BASE")) outside.server_downloads.manifest_base = base;
  if (const char* base = std::getenv("VARN_TEST_PAPER_BASE")) outside.server_downloads.paper_base = base;
  if (const char* host = std::getenv("VARN_TEST_JAVA_HOST")) outside.java_downloads.service_host = host;
  if (const char* host = std::getenv("VARN_TEST_JAVA_TRUSTED_HOST")) outside.java_downloads.trusted_host = host;
  if (const char* ca = std::getenv("VARN_TEST_CA_FILE")) {
    outside.server_downloads.http.ca_file = ca;
    outside.java_downloads.ca_file = ca;
    outside.updates.ca_file = ca;
  }
  // The update server: one endpoint template and the base64 of its public key file.
  const char* endpoint = std::getenv("VARN_TEST_UPDATE_ENDPOINT");
  const char* key = std::getenv("VARN_TEST_UPDATE_PUBKEY");
  // Either variable alone replaces the configuration: a missing endpoint leaves an empty list, a
  // missing key an empty string.
  if (endpoint || key) {
    json::Value endpoints = json::Value::array();
    if (endpoint) endpoints.push_back(endpoint);
    outside.updates.configuration = {
        {"plugins", {{"updater", {{"endpoints", endpoints}, {"pubkey", key ? key : ""}}}}}};
  }
  if (const char* prefix = std::getenv("VARN_TEST_UPDATE_PREFIX")) outside.updates.install_prefix = prefix;
  if (const char* memory = std::getenv("VARN_TEST_MACHINE_MEMORY_MB")) {
    std::string_view text(memory);
    std::uint64_t mb = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mb);
    // Text after the digits makes the memory unknown too: "4096" is known, "4096x" and "unknown"
    // are not.
    const bool known = ec == std::errc() && end == text.data() + text.size();
    outside.machine_memory = [known, mb]() -> std::optional<std::uint64_t> {
      if (!known) return std::nullopt;
      // MiB to bytes: 4096 becomes 4294967296.
      return mb << 20;
    };
  }
  if (const char* wait = std::getenv("VARN_TEST_WORLD_SAVE_TIMEOUT_MS")) {
    std::string_view text(wait);
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // Unlike the memory above, text that is no plain number is ignored here and the default
    // timeout stays.
    if (ec == std::errc() && end == text.data() + text.size())
      outside.world_save_timeout = std::chrono::milliseconds(ms);
  }
  return outside;
}

AppState::Options test_state_options() {
  AppState::Options options;
  if (const char* program = std::getenv("VARN_TEST_FILE_MANAGER")) options.file_manager = program;
  options.outside = outside_from_test_environment();
  return options;
}

bool background_tasks_requested() {
  const char* value = std::getenv("VARN_TEST_BACKGROUND_TASKS");
  // Exactly "1" turns them on; "true" or an empty value does not.
  return value && std::string_view(value) == "1";
}

}  // namespace varn::desktop::headless
