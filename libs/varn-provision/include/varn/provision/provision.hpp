// Turns an empty or missing folder into a new server folder: the verified jar
// of the chosen source and version and a first server.properties.
#pragma once

#include "varn/provision/download.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace varn::provision {

struct NewServerSpec {
  std::filesystem::path directory;
  ServerSource source = ServerSource::Paper;
  std::string minecraftVersion;
  std::string levelName;
  std::string seed;
  std::uint16_t port = 0;
  std::uint32_t maxPlayers = 0;
  std::string motd;
  std::string difficulty;
  std::string gamemode;
  bool onlineMode = false;
  bool pvp = false;
  bool hardcore = false;
  std::uint32_t viewDistance = 0;
};

struct CreatedServer {
  std::filesystem::path folder;  // `directory` exactly as given
  std::filesystem::path jar;
  std::string minecraft_version;
  std::optional<std::string> build;
  ServerSource source;
};

// Throws ProvisionError. On failure, what it created is removed again: the
// folder when it made it, otherwise the files it wrote into the empty folder.
CreatedServer provision_server(const Services& services, const NewServerSpec& spec, const Progress& progress);

}  // namespace varn::provision
