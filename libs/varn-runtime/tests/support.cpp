/*
 * Builds the packages and the scripted download service the runtime tests install from. Runtime
 * entries come from a wrapper around the machine's JDK or from a script with fixed answers; a test
 * writes them to an archive and hands that to publish(), which routes a release document and the
 * package it links to. Document and package have to agree on name, size and digest, so publish()
 * derives these from the archive file unless a checksum is passed in.
 */
#include "support.hpp"

#include "varn/java/install.hpp"
#include "varn/test_support/fake_java.hpp"

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace varn::runtime::testing {

std::filesystem::path machine_java() { return VARN_JAVA; }

// Asks the JDK once and keeps the answer for later calls. If the query throws, the static stays
// uninitialised and the next call tries again.
std::uint32_t machine_java_major() {
  static const std::uint32_t major = [] {
    auto answered = java::query_java_properties(machine_java());
    if (!answered) throw std::runtime_error("the machine's java does not answer");
    return answered->version.major;
  }();
  return major;
}

namespace {
// An empty top must not leave a leading slash: bin/java becomes jdk/bin/java under jdk, but stays
// bin/java under an empty top.
std::string under(const std::string& top, const std::string& name) { return top.empty() ? name : top + "/" + name; }
}  // namespace

// The major and arch arguments affect the release file alone; bin/java still answers as the
// machine's JDK. That lets a test make the two disagree.
std::vector<Entry> wrapped_jdk_runtime(const std::string& top, std::uint32_t release_major,
                                       const std::string& release_arch) {
  std::uint32_t major = release_major ? release_major : machine_java_major();
  std::vector<Entry> entries;
  if (!top.empty()) entries.push_back(folder(top + "/"));
  entries.push_back(folder(under(top, "bin/")));
  // exec replaces the shell with the JVM, so signals and the exit status are the JVM's own.
  entries.push_back(file(under(top, "bin/java"), "#!/bin/sh\nexec '" + machine_java().string() + "' \"$@\"\n", 0755));
  entries.push_back(file(under(top, "release"), "IMPLEMENTOR=\"Eclipse Adoptium\"\nJAVA_VERSION=\"" +
                                                    std::to_string(major) + ".0.9\"\nOS_ARCH=\"" + release_arch +
                                                    "\"\n"));
  entries.push_back(file(under(top, "lib/modules"), std::string(4096, 'm')));
  return entries;
}

std::vector<Entry> scripted_runtime(const std::string& top, const std::string& version, const std::string& arch) {
  test_support::FakeJava fake;
  fake.properties = {{"java.version", version}, {"java.vendor", "Eclipse Adoptium"}, {"os.arch", arch}};
  return {file(under(top, "bin/java"), test_support::fake_java_script(fake, std::nullopt), 0755)};
}

std::string release_document(const std::string& link, const std::string& checksum, const std::string& name,
                             const std::string& semver, std::optional<std::uint64_t> size) {
  nlohmann::ordered_json package = {{"checksum", checksum}, {"link", link}, {"name", name}};
  // Without a size the key is left out altogether rather than written as null.
  if (size) package["size"] = *size;
  nlohmann::ordered_json asset = {
      {"binary", {{"architecture", "x64"}, {"image_type", "jre"}, {"os", "linux"}, {"package", package}}},
      {"release_name", "jdk-" + semver},
      {"vendor", "eclipse"},
      {"version", {{"major", 17}, {"semver", semver}}}};
  return nlohmann::ordered_json::array({asset}).dump();
}

// The peer is declared before service, so it is already constructed and its port known when these
// lines run.
JavaServicePeer::JavaServicePeer() {
  service.service_host = "java.localhost:" + std::to_string(peer.port());
  service.trusted_host = "files.localhost";
  service.ca_file = peer.ca_file();
}

std::string JavaServicePeer::query_target(std::uint32_t major) const {
  return "/v3/assets/latest/" + std::to_string(major) +
         "/hotspot?architecture=x64&image_type=jre&os=" + std::string(kServiceOs) + "&vendor=eclipse";
}

std::string JavaServicePeer::package_url(const std::string& name) const {
  return peer.url("/packages/" + name, "files.localhost");
}

// The archive must be written before this call, because its size and digest are read here.
void JavaServicePeer::publish(std::uint32_t major, const std::filesystem::path& archive, const std::string& semver,
                              std::optional<std::string> checksum) {
  std::string name = archive.filename().string();
  peer.route("java.localhost", query_target(major),
             https_peer::Reply::json(release_document(package_url(name),
                                                      checksum ? *checksum : https_peer::file_sha256_hex(archive), name,
                                                      semver, std::filesystem::file_size(archive))));
  peer.route("files.localhost", "/packages/" + name, https_peer::Reply::from_file(archive));
}

// Release queries start with /v3/ and are not counted, so the result is the number of package
// downloads requested.
std::size_t JavaServicePeer::package_requests() const {
  std::size_t count = 0;
  for (const auto& request : peer.requests()) {
    if (request.target.starts_with("/packages/")) ++count;
  }
  return count;
}

// A missing folder reads as an empty one, because the error code form of the iterator does not
// throw. Sorting makes the result independent of directory order.
std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace varn::runtime::testing
