// What the back end reaches outside the program and tests stand in for: the services new
// servers and managed Java runtimes are downloaded from, the update server, the machine's
// memory and its registry. The app uses the real ones; the test-only programs fill these from their
// environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "varn/json/text.hpp"
#include "varn/platform/registry.hpp"
#include "varn/provision/sources.hpp"
#include "varn/runtime/adoptium.hpp"

namespace varn::desktop {

// The updater as the application configuration sets it up.
struct UpdateService {
  // The application configuration: {"plugins": {"updater": {"endpoints", "pubkey", ...}}}.
  // Empty: no update server.
  json::Value configuration = json::Value::object();
  // Trust anchors instead of the system's (tests trust a CA made at test time).
  std::optional<std::filesystem::path> ca_file;
  // Where releases are installed; none: the program folder of the user's local data.
  std::optional<std::filesystem::path> install_prefix;
};

struct Outside {
  provision::Services server_downloads = provision::default_services();
  runtime::JavaService java_downloads = runtime::default_java_service();
  UpdateService updates;
  // Total physical memory in bytes, none when it cannot be told; empty: ask the system.
  std::function<std::optional<std::uint64_t>()> machine_memory;
  // The registry the system facts are read from; null: the machine's own.
  std::shared_ptr<const platform::RegistryReader> registry;
  // How long a backup waits for a running server to confirm its world was saved.
  std::chrono::milliseconds world_save_timeout{60'000};
};

// The machine's total physical memory in MiB; 0 when it cannot be told.
std::uint64_t machine_memory_mb(const Outside& outside);

// The registry of `outside`, or the machine's own when none is set.
std::shared_ptr<const platform::RegistryReader> registry_of(const Outside& outside);

}  // namespace varn::desktop
