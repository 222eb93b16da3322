// Shared by the runtime tests: temporary folders, package archives (varn-unpack's test writer),
// fake runtimes, and a loopback peer scripted as the Java download service.
#pragma once

#include "varn/https_peer/peer.hpp"
#include "varn/runtime/adoptium.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "varn/test_support/temp_folder.hpp"
#include "varn/unpack_test/package_writer.hpp"

namespace varn::runtime::testing {

using TempDir = varn::test_support::TempFolder;

using unpack_test::Entry;
using unpack_test::file;
using unpack_test::folder;
using unpack_test::Format;
using unpack_test::format_name;
using unpack_test::hardlink;
using unpack_test::symlink;
using unpack_test::write_archive;

// The machine's own JDK (the one the fake server is built with) and its major version.
std::filesystem::path machine_java();
std::uint32_t machine_java_major();

// A runtime under `top` ("" for the package's top level) whose bin/java runs the machine's
// JDK, with a release file naming `release_major` (the machine's major when 0) and the arch.
std::vector<Entry> wrapped_jdk_runtime(const std::string& top, std::uint32_t release_major = 0,
                                       const std::string& release_arch = "amd64");
// A runtime whose bin/java is a script that prints these properties and nothing else; no release file.
std::vector<Entry> scripted_runtime(const std::string& top, const std::string& version, const std::string& arch);

// The release document of the download service with one asset.
std::string release_document(const std::string& link, const std::string& checksum,
                             const std::string& name = "OpenJDK-jre_x64_linux_hotspot.tar.gz",
                             const std::string& semver = "17.0.9+9", std::optional<std::uint64_t> size = {});

// A peer scripted as the download service for one major, handing out one package.
struct JavaServicePeer {
  https_peer::Peer peer;
  JavaService service;

  JavaServicePeer();
  std::string query_target(std::uint32_t major) const;
  std::string package_url(const std::string& name) const;
  // Publishes `archive` as the newest release of `major`, under its real digest unless told otherwise.
  void publish(std::uint32_t major, const std::filesystem::path& archive, const std::string& semver,
               std::optional<std::string> checksum = {});
  std::size_t package_requests() const;
};

std::vector<std::string> folder_names(const std::filesystem::path& folder);

}  // namespace varn::runtime::testing
