#include "support.hpp"

#include "varn/java/install.hpp"
#include "varn/test_support/fake_java.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace varn::runtime::testing {

Entry file(std::string name, std::string content, int mode) {
  return Entry{std::move(name), std::move(content), Entry::Type::file, mode};
}
Entry folder(std::string name) { return Entry{std::move(name), "", Entry::Type::folder, 0755}; }
Entry symlink(std::string name, std::string target) {
  return Entry{std::move(name), std::move(target), Entry::Type::symlink, 0777};
}
Entry hardlink(std::string name, std::string target) {
  return Entry{std::move(name), std::move(target), Entry::Type::hardlink, 0644};
}

const char* format_name(Format format) { return format == Format::zip ? "zip" : "tar.gz"; }

void write_archive(const std::filesystem::path& path, const std::vector<Entry>& entries, Format format) {
  archive* writer = archive_write_new();
  if (format == Format::zip) {
    archive_write_set_format_zip(writer);
  } else {
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
  }
  if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(std::string("cannot write archive: ") + archive_error_string(writer));
  }
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.type) {
      case Entry::Type::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Type::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Type::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::Type::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    if (archive_write_header(writer, entry) < ARCHIVE_WARN) {
      throw std::runtime_error(std::string("cannot write entry: ") + archive_error_string(writer));
    }
    if (e.type == Entry::Type::file && !e.content.empty()) {
      archive_write_data(writer, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

std::filesystem::path machine_java() { return VARN_JAVA; }

std::uint32_t machine_java_major() {
  static const std::uint32_t major = [] {
    auto answered = java::query_java_properties(machine_java());
    if (!answered) throw std::runtime_error("the machine's java does not answer");
    return answered->version.major;
  }();
  return major;
}

namespace {
std::string under(const std::string& top, const std::string& name) { return top.empty() ? name : top + "/" + name; }
}  // namespace

std::vector<Entry> wrapped_jdk_runtime(const std::string& top, std::uint32_t release_major,
                                       const std::string& release_arch) {
  std::uint32_t major = release_major ? release_major : machine_java_major();
  std::vector<Entry> entries;
  if (!top.empty()) entries.push_back(folder(top + "/"));
  entries.push_back(folder(under(top, "bin/")));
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
  if (size) package["size"] = *size;
  nlohmann::ordered_json asset = {
      {"binary", {{"architecture", "x64"}, {"image_type", "jre"}, {"os", "linux"}, {"package", package}}},
      {"release_name", "jdk-" + semver},
      {"vendor", "eclipse"},
      {"version", {{"major", 17}, {"semver", semver}}}};
  return nlohmann::ordered_json::array({asset}).dump();
}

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

void JavaServicePeer::publish(std::uint32_t major, const std::filesystem::path& archive, const std::string& semver,
                              std::optional<std::string> checksum) {
  std::string name = archive.filename().string();
  peer.route("java.localhost", query_target(major),
             https_peer::Reply::json(release_document(package_url(name),
                                                      checksum ? *checksum : https_peer::file_sha256_hex(archive), name,
                                                      semver, std::filesystem::file_size(archive))));
  peer.route("files.localhost", "/packages/" + name, https_peer::Reply::from_file(archive));
}

std::size_t JavaServicePeer::package_requests() const {
  std::size_t count = 0;
  for (const auto& request : peer.requests()) {
    if (request.target.starts_with("/packages/")) ++count;
  }
  return count;
}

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
