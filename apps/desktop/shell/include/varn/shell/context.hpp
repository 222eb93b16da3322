// The application context: what the application is, its one window, its policy and
// permissions, and the embedded page. Built once from constants before the window opens.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "varn/shell/assets.hpp"
#include "varn/shell/policy.hpp"

namespace varn::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "VARN";
  std::string page = "index.html";
  int width = 1440;  // logical pixels, inner size
  int height = 900;
  int min_width = 1040;
  int min_height = 680;
  bool dark = true;  // whatever the system's theme
  std::array<std::uint8_t, 4> background{10, 16, 23, 255};
  bool resizable = true;
};

struct PackageInfo {
  std::string name;
  int major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  WindowConfig window;
  std::string security_policy;
  // Plugin settings by plugin name; "updater" holds "endpoints", "pubkey" and "windows".
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
  bool developer_tools = false;
  // Development builds load the page from the front-end's dev server instead of the table.
  std::optional<std::string> dev_url;

  // The configuration as one JSON document ("identifier", "productName", "version", "plugins").
  nlohmann::ordered_json to_json() const;
};

struct Context {
  AppConfig config;
  PackageInfo package;
  PermissionTable permissions;
  AssetTable assets;
  // Given to every window without an icon of its own: 16 × 16 RGBA pixels, rows from the top.
  std::vector<std::uint8_t> default_icon_rgba;
  int default_icon_size = 16;
};

// The application's own context around the embedded page table. Uses constants only.
Context generate_context(AssetTable assets);

// The policy text of every build.
inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost";

}  // namespace varn::shell
