/*
 * Builds the description the shell starts from: identity, security policy, plugin settings,
 * package data, page permissions, the assets handed in and a window icon. generate_context fills a
 * default Context step by step, steered by the two update macros and VARN_DEV_BUILD, and takes the
 * icon's pixels from default_icon. AppConfig::to_json gives back four of the configuration's
 * fields as JSON in a fixed order.
 */
#include "varn/shell/context.hpp"

#include "varn/shell/shell.hpp"

#ifndef VARN_UPDATE_ENDPOINT
#define VARN_UPDATE_ENDPOINT ""
#endif
#ifndef VARN_UPDATE_PUBKEY
#define VARN_UPDATE_PUBKEY ""
#endif

namespace varn::shell {

nlohmann::ordered_json AppConfig::to_json() const {
  return nlohmann::ordered_json{
      {"identifier", identifier}, {"productName", product_name}, {"version", version}, {"plugins", plugins}};
}

namespace {

// The default window icon: a gold "V" on the deep slate, 16 × 16 RGBA.
std::vector<std::uint8_t> default_icon() {
  constexpr int size = 16;
  std::vector<std::uint8_t> pixels(size * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      auto* p = &pixels[(y * size + x) * 4];
      // Two strokes meeting at the bottom centre, two pixels wide.
      int left = 2 + y * 5 / 12, right = 13 - y * 5 / 12;
      // Integer division moves the strokes inwards: at y = 2 they start at columns 2 and 13, at y
      // = 13 they are at 7 and 8 and cover the same two pixels.
      bool stroke = y >= 2 && y <= 13 && (x == left || x == left + 1 || x == right || x == right - 1);
      if (stroke) {
        p[0] = 0xb8;
        p[1] = 0x93;
        p[2] = 0x4f;
      } else {
        p[0] = 0x0a;
        p[1] = 0x10;
        p[2] = 0x17;
      }
      p[3] = 0xff;
    }
  }
  return pixels;
}

}  // namespace

Context generate_context(AssetTable assets) {
  Context context;
  auto& config = context.config;
  config.identifier = "app.varn.desktop";
  config.product_name = "VARN";
  config.version = "0.1.0";
  config.security_policy = std::string(kSecurityPolicy);

  nlohmann::ordered_json endpoints = nlohmann::ordered_json::array();
  if (std::string_view(VARN_UPDATE_ENDPOINT).size() > 0) endpoints.push_back(VARN_UPDATE_ENDPOINT);
  config.plugins = nlohmann::ordered_json::object();
  // Each inner pair begins with a string, so nlohmann reads these braces as objects, not arrays.
  config.plugins["updater"] = {
      {"endpoints", endpoints}, {"pubkey", VARN_UPDATE_PUBKEY}, {"windows", {{"installMode", "passive"}}}};
#ifdef VARN_DEV_BUILD
  config.developer_tools = true;
  config.dev_url = "http://localhost:5173/";
#endif

  context.package = PackageInfo{"VARN", 0, 1, 0, "", "VARN desktop application.", "varn-desktop"};
  // Reads the window's label, so a label changed later would not reach these permissions.
  context.permissions = page_permissions(config.window.label);
  context.assets = std::move(assets);
  context.default_icon_rgba = default_icon();
  return context;
}

}  // namespace varn::shell
