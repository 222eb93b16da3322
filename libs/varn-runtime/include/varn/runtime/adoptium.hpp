// The client of the Java download service: the newest Temurin JRE of one Java major for
// this operating system, whether its package link may be trusted, and the download of the
// package, accepted only when its SHA-256 equals the published checksum.
//
// Everything blocks on the network and runs on the caller's thread. No proxy is used and
// the environment's proxy variables are ignored.
#pragma once

#include "varn/http/client.hpp"
#include "varn/http/download.hpp"
#include "varn/runtime/error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varn::runtime {

inline constexpr std::string_view kServiceHost = "api.adoptium.net";
// Where the service's packages are published; any sub-domain counts.
inline constexpr std::string_view kTrustedPackageHost = "github.com";

// The operating system and architecture the service is asked for. Packages for Windows are
// zip files, those for Linux gzip-compressed tar files; both are read by the same unpacker.
#ifdef _WIN32
inline constexpr std::string_view kServiceOs = "windows";
#else
inline constexpr std::string_view kServiceOs = "linux";
#endif
inline constexpr std::string_view kServiceArch = "x64";

inline constexpr std::string_view kUserAgent = "VARN/0.1.0";
inline constexpr std::size_t kDownloadChunkBytes = http::kDownloadChunkBytes;  // 65,536
inline constexpr std::size_t kMaxAnswerBytes = 10 * 1024 * 1024;
inline constexpr std::string_view kDefaultPackageName = "temurin.zip";

// The hosts and trust the client works with. The program uses default_java_service();
// tests point it at a loopback peer.
struct JavaService {
  std::string service_host{kServiceHost};  // may carry a port: "java.localhost:4431"
  std::string trusted_host{kTrustedPackageHost};
  std::optional<std::filesystem::path> ca_file;  // trust anchors instead of the system store
};

JavaService default_java_service();

// Connect 15 s, 60 s for each wait for data, at most 5 redirects (https only), the user
// agent, a direct connection.
http::Options client_options(const JavaService& service);

struct TemurinRelease {
  std::optional<std::uint64_t> size;
  std::string semver;    // sanitised; "unknown" when not published
  std::string link;      // as published
  std::string name;      // sanitised package file name
  std::string checksum;  // ASCII letters lower-cased

  bool operator==(const TemurinRelease&) const = default;
};

// "https://{host}/v3/assets/latest/{major}/hotspot?architecture=x64&image_type=jre&os={os}&vendor=eclipse"
std::string release_query_url(const JavaService& service, std::uint32_t major);

RuntimeResult<TemurinRelease> query_latest_release(std::uint32_t major);
RuntimeResult<TemurinRelease> query_latest_release(std::uint32_t major, const JavaService& service);

// Reads the service's answer. `os` and `arch` are the values that were asked for; they
// only appear in the NoBuild error.
RuntimeResult<TemurinRelease> parse_temurin_release(std::string_view body, std::uint32_t major, std::string_view os,
                                                    std::string_view arch,
                                                    std::string_view trusted_host = kTrustedPackageHost);

// An https link whose host is the trusted host or one of its sub-domains; otherwise
// UntrustedSource. Redirect targets are not tested again: the checksum vouches for the file.
RuntimeStatus check_download_host(std::string_view link, std::string_view trusted_host = kTrustedPackageHost);

// Streams the package to `destination` (its folders created, an existing file emptied),
// hashing as it writes, reporting `downloading` after every chunk and `verifying` once at the
// end. A checksum that differs deletes the file. After an Io failure the partial file stays:
// it is the caller's to remove.
RuntimeStatus download_release(const TemurinRelease& release, const std::filesystem::path& destination,
                               const ProgressCallback& progress);
RuntimeStatus download_release(const TemurinRelease& release, const std::filesystem::path& destination,
                               const ProgressCallback& progress, const JavaService& service);

// 64 lower-case hexadecimal digits.
std::string hex_lower(const std::array<unsigned char, 32>& digest);

// ASCII letters, digits, "+", "-" and "." stay; any other character (each non-ASCII one too)
// becomes one "_".
std::string sanitize_version_text(std::string_view text);
// The part after the last "/" or "\", with anything but ASCII letters, digits, ".", "_", "-"
// and "+" turned into "_"; "temurin.zip" when that is empty or starts with ".".
std::string sanitize_package_name(std::string_view text);

}  // namespace varn::runtime
