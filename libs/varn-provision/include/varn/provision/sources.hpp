// Where new servers come from: the Minecraft version manifest (Vanilla) and the
// Paper download service. Everything here blocks on the network.
#pragma once

#include "varn/http/client.hpp"
#include "varn/json/json.hpp"
#include "varn/provision/error.hpp"
#include "varn/server/version.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::provision {

using server::VersionOption;

// The services' https base addresses and the client settings of every request.
// The application uses default_services(); tests point them at a loopback peer.
struct Services {
  std::string manifest_base;
  std::string paper_base;
  http::Options http;
};

inline constexpr std::string_view kManifestServiceBase = "https://piston-meta.mojang.com";
inline constexpr std::string_view kPaperServiceBase = "https://fill.papermc.io";

// "VARN/" and the package version.
std::string user_agent();
// GET with connect 15 s, read 60 s, 5 redirects, the User-Agent and a direct connection.
http::Options client_options();
Services default_services();

inline constexpr std::size_t kMaxDocumentBytes = 10 * 1024 * 1024;

struct Checksum {
  enum class Kind { Sha256, Sha1 };
  Kind kind;
  std::string text;  // hexadecimal as published
};

struct ServerDownload {
  std::optional<std::uint64_t> size;
  Checksum checksum;
  std::string minecraft_version;
  std::string url;
  std::string file_name;
  std::optional<std::string> build;
  ServerSource source;
};

std::string manifest_url(const Services& services);
std::string project_url(const Services& services);
// The project address, "/versions/", the version as one percent-encoded path segment, "/builds/latest".
std::string latest_build_url(const Services& services, std::string_view version);

// The JSON document at an https address (at most 10 MiB of UTF-8).
json::Value fetch_json(const Services& services, const std::string& url);

// The versions a source offers, newest first. Throws ProvisionError.
std::vector<VersionOption> list_versions(const Services& services, ServerSource source);

// The jar of one version with its published digest and size. Throws ProvisionError.
ServerDownload resolve_server_download(const Services& services, ServerSource source, const std::string& version);

}  // namespace varn::provision
