// What a server folder holds: the server software, its jar, Minecraft version, Java need,
// world, plugins and mods, with the evidence in plain words. Reads only; blocks on the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn/json/json.hpp"
#include "varn/platform/file_io.hpp"
#include "varn/server/eula.hpp"
#include "varn/server/properties.hpp"

namespace varn::server {

enum class ServerFlavor {
  Vanilla,
  Paper,
  Purpur,
  Folia,
  Spigot,
  CraftBukkit,
  Fabric,
  Forge,
  NeoForge,
  Quilt,
  Velocity,
  Waterfall,
  BungeeCord,
  Unknown,
};

// The display word, also the platform text the summary carries ("Paper", "NeoForge", ...).
std::string_view flavor_display(ServerFlavor flavor);
bool is_proxy(ServerFlavor flavor);
bool supports_plugins(ServerFlavor flavor);
bool supports_mods(ServerFlavor flavor);

enum class RequirementOrigin { DeclaredByJar, InferredFromVersion };
// "declared by the server jar", "inferred from the Minecraft version".
std::string_view requirement_origin_text(RequirementOrigin origin);

struct JavaRequirement {
  std::uint32_t minimum = 0;
  std::optional<std::uint32_t> maximum;  // inclusive
  RequirementOrigin origin = RequirementOrigin::InferredFromVersion;
  bool operator==(const JavaRequirement&) const = default;
};

struct ServerIdentity {
  std::filesystem::path directory;
  ServerFlavor flavor = ServerFlavor::Unknown;
  std::optional<std::filesystem::path> jar;
  std::optional<std::string> minecraft_version;
  std::optional<std::string> build;
  std::optional<JavaRequirement> java;
  std::string world_name = "world";  // the level-name as stored, when it holds something
  bool has_world = false;            // only looked for inside the folder
  std::uint64_t plugin_count = 0;
  std::uint64_t mod_count = 0;
  ServerProperties properties;
  std::vector<std::string> evidence;
};

// The level-name as a relative path that stays inside the server folder: absolute,
// drive-qualified and ".."-climbing names are none of that.
bool is_confined_level_name(std::string_view name);

// The Java a Minecraft version needs, by the version table; nothing when the text does not parse.
std::optional<JavaRequirement> java_for_minecraft_version(std::string_view minecraft_version);

// Fails only when the path is not a folder: not-found, "not a directory: {path}".
platform::IoResult<ServerIdentity> inspect_server_folder(const std::filesystem::path& folder);

// The summary's "evidence": the identity's evidence texts in order.
json::Value serialize_summary_evidence(const ServerIdentity& identity);
// The summary's "port": server-port of the identity's properties, or null.
json::Value serialize_summary_port(const ServerIdentity& identity);

}  // namespace varn::server
