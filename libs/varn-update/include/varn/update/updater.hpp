// The updater: asks the update server whether a newer release exists, downloads its package,
// checks it, and installs it "passively" under a user-writable install prefix:
//
//   <prefix>/varn-<version>.part            the download while it runs (removed on every failure)
//   <prefix>/versions/.staging-<version>/   the package unpacked, before it is complete
//   <prefix>/versions/<version>/            an installed release (bin/varn and the rest)
//   <prefix>/current -> versions/<version>  the release that runs; replaced by renaming a new link over it
//
// Only https addresses are asked, redirects included. A package is installed only when it
// has the announced size, its signature verifies against the configured key, and the
// version its signature carries is the announced one and newer than the running one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varn/http/client.hpp"
#include "varn/update/announcement.hpp"
#include "varn/update/minisign.hpp"
#include "varn/update/version.hpp"

namespace varn::update {

struct UpdaterSettings {
  // Address templates in the order they are tried; {{target}}, {{arch}} and {{current_version}}
  // are filled in.
  std::vector<std::string> endpoints;
  std::string public_key;  // the key file or its base64
  std::string current_version;
  std::filesystem::path install_prefix;
  std::string target = "linux";
  std::string arch = "x86_64";
  http::Options http;
  // The longest a check may take over all its endpoints: an announcement is a small document,
  // and a server that trickles it must not hold the check. Downloads have no such limit.
  std::chrono::milliseconds check_time_limit{30'000};
  // Packages larger than this are refused (also when the server announces no size).
  std::uint64_t max_package_bytes = 1ull << 30;
};

// A downloaded package that passed every check, ready to install.
struct VerifiedPackage {
  std::filesystem::path file;  // the .part file
  std::string version;
};

class Updater {
 public:
  // Called after each received chunk with its length and the announced total.
  using ChunkCallback = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

  // bad_key when the key cannot be read, insecure_address when no endpoint is https,
  // bad_announcement when the running version is not a version number.
  static UpdateResult<Updater> create(UpdaterSettings settings);

  // Asks the https endpoints in order, within check_time_limit in all; the first that answers
  // decides. A newer release, or nothing when the server has none (204, or a version that is
  // not newer).
  UpdateResult<std::optional<Release>> check() const;

  // Downloads the release's package and checks its size, signature and signed version. On
  // failure nothing is left behind.
  UpdateResult<VerifiedPackage> download(const Release& release, const ChunkCallback& on_chunk) const;

  // Unpacks the package into the prefix and switches `current` to it; the package file is
  // removed either way. Gives the program to start: <prefix>/current/bin/varn.
  UpdateResult<std::filesystem::path> install(const VerifiedPackage& package) const;

  // Removes a verified package that will not be installed.
  void discard(const VerifiedPackage& package) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings settings, PublicKey key, Version current)
      : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

  std::string address_of(const std::string& endpoint) const;

  UpdaterSettings settings_;
  PublicKey key_;
  Version current_;
};

}  // namespace varn::update
