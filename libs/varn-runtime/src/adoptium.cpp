/*
 * Asks the download service for the latest release of one Java major, turns the JSON answer into a
 * TemurinRelease, and fetches the package that release names. query_latest_release builds the URL,
 * reads the body and hands it to parse_temurin_release, which puts the link through
 * check_download_host before any release is returned. download_release checks the link again,
 * because a TemurinRelease is a plain struct that a caller can fill in directly. HTTP, JSON and
 * download exceptions are caught here and become RuntimeError values. The functions share no
 * mutable state; hosts and trust anchors travel in the JavaService argument.
 */
#include "varn/runtime/adoptium.hpp"

#include "varn/http/download.hpp"
#include "varn/json/json.hpp"
#include "varn/platform/file_io.hpp"

namespace varn::runtime {
namespace {

// Does not depend on the locale, and leaves bytes of 0x80 and above as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Every character outside `keep` becomes one "_". A multi-byte UTF-8 character counts once:
// its lead byte is replaced and its continuation bytes dropped.
template <class Keep>
std::string replace_others(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // "é" is C3 A9: C3 & C0 is C0, so it gives "_"; A9 & C0 is 80, so it gives nothing.
      if ((byte & 0xC0) != 0x80) out.push_back('_');
      continue;
    }
    out.push_back(keep(c) ? c : '_');
  }
  return out;
}

// A request that failed: the service out of reach, or no https library to ask it with.
RuntimeError request_failure(const std::exception& e) {
  // The pointer form of the cast yields null for other exception types, which then count as
  // Unreachable.
  const auto* failed = dynamic_cast<const http::Error*>(&e);
  if (failed && failed->kind() == http::ErrorKind::missing_library) return RuntimeError::missing_library(e.what());
  return RuntimeError::unreachable(e.what());
}

}  // namespace

JavaService default_java_service() { return JavaService{}; }

http::Options client_options(const JavaService& service) {
  http::Options options;
  options.connect_timeout = std::chrono::seconds(15);
  options.read_timeout = std::chrono::seconds(60);
  options.max_redirects = 5;
  options.user_agent = std::string(kUserAgent);
  options.use_environment_proxy = false;
  options.ca_file = service.ca_file;
  return options;
}

std::string release_query_url(const JavaService& service, std::uint32_t major) {
  std::string url = "https://";
  url += service.service_host;
  url += "/v3/assets/latest/";
  url += std::to_string(major);
  url += "/hotspot?architecture=";
  url += kServiceArch;
  url += "&image_type=jre&os=";
  url += kServiceOs;
  url += "&vendor=eclipse";
  return url;
}

RuntimeResult<TemurinRelease> query_latest_release(std::uint32_t major) {
  return query_latest_release(major, default_java_service());
}

RuntimeResult<TemurinRelease> query_latest_release(std::uint32_t major, const JavaService& service) {
  std::string body;
  try {
    body = http::get_text(release_query_url(service, major), client_options(service), kMaxAnswerBytes);
  } catch (const std::exception& e) {
    return request_failure(e);
  }
  return parse_temurin_release(body, major, kServiceOs, kServiceArch, service.trusted_host);
}

RuntimeResult<TemurinRelease> parse_temurin_release(std::string_view body, std::uint32_t major, std::string_view os,
                                                    std::string_view arch, std::string_view trusted_host) {
  json::Value document;
  try {
    document = json::parse(body);
  } catch (const json::ParseError& e) {
    // A body that is not JSON counts as Unreachable; NoBuild is kept for JSON that parses but
    // lacks a required part.
    return RuntimeError::unreachable(e.what());
  }
  auto no_build = [&] { return RuntimeError::no_build(major, std::string(os), std::string(arch)); };
  // Only the first array element is used. The empty test must come before document[0], so "[]"
  // ends as NoBuild without an element being read.
  if (!document.is_array() || document.empty() || !document[0].is_object()) return no_build();
  const json::Value& asset = document[0];

  auto binary = asset.find("binary");
  // The end test has to stay first in this and the following lookups, since an end iterator must
  // not be dereferenced. The iterators point into `document`, which therefore has to outlive them.
  if (binary == asset.end() || !binary->is_object()) return no_build();
  auto package = binary->find("package");
  if (package == binary->end() || !package->is_object()) return no_build();
  auto link = package->find("link");
  if (link == package->end() || !link->is_string()) return no_build();

  TemurinRelease release;
  release.link = link->get<std::string>();
  // The link is judged before the checksum is looked up, so an untrusted link without a checksum
  // gives UntrustedSource, not NoBuild.
  if (auto refused = check_download_host(release.link, trusted_host)) return std::move(*refused);

  auto checksum = package->find("checksum");
  if (checksum == package->end() || !checksum->is_string()) return no_build();
  // download_release compares checksums as plain text, so a published "AB12" has to become "ab12"
  // to match a lower-case digest.
  release.checksum = lower_ascii(checksum->get<std::string>());

  auto name = package->find("name");
  // A missing name does not refuse the release, unlike a missing link or checksum.
  release.name = sanitize_package_name(name != package->end() && name->is_string() ? name->get<std::string>()
                                                                                   : std::string(kDefaultPackageName));

  std::string semver = "unknown";
  if (auto version = asset.find("version"); version != asset.end() && version->is_object()) {
    if (auto text = version->find("semver"); text != version->end() && text->is_string())
      semver = text->get<std::string>();
  }
  // "21.0.4+7" passes unchanged, while "21 beta" becomes "21_beta".
  release.semver = sanitize_version_text(semver);

  // A size that is absent, negative or not a number is left empty instead of failing the release.
  if (auto size = package->find("size"); size != package->end() && size->is_number_unsigned()) {
    release.size = size->get<std::uint64_t>();
  }
  return release;
}

RuntimeStatus check_download_host(std::string_view link, std::string_view trusted_host) {
  constexpr std::string_view scheme = "https://";
  std::string allowed(trusted_host);
  if (!link.starts_with(scheme)) {
    return RuntimeError::untrusted_source(std::string(link), allowed);
  }
  std::string_view authority = link.substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Cuts off a port, so "GitHub.com:443" becomes "github.com". The trusted host is compared whole
  // and so must be given without a port.
  std::string host = lower_ascii(authority.substr(0, authority.find(':')));
  std::string trusted = lower_ascii(trusted_host);
  // The added dot ties the match to a label boundary: "objects.github.com" passes, "notgithub.com"
  // does not.
  if (host == trusted || host.ends_with("." + trusted)) return std::nullopt;
  return RuntimeError::untrusted_source(host, allowed);
}

RuntimeStatus download_release(const TemurinRelease& release, const std::filesystem::path& destination,
                               const ProgressCallback& progress) {
  return download_release(release, destination, progress, default_java_service());
}

RuntimeStatus download_release(const TemurinRelease& release, const std::filesystem::path& destination,
                               const ProgressCallback& progress, const JavaService& service) {
  if (auto refused = check_download_host(release.link, service.trusted_host)) return refused;

  // Declared outside the try block because the body is streamed from it further down.
  std::optional<http::Response> response;
  try {
    response.emplace(http::get(release.link, client_options(service)));
  } catch (const std::exception& e) {
    return request_failure(e);
  }

  // This one total serves the streaming call and both kinds of progress report, so the figures a
  // caller sees agree.
  const std::optional<std::uint64_t> total = http::total_length(*response, release.size);

  // A bare file name has no parent path, so there is no folder to create.
  if (destination.has_parent_path()) {
    if (auto error = platform::create_folders(destination.parent_path())) return RuntimeError::io(*error);
  }
  http::Downloaded downloaded;
  try {
    downloaded = http::stream_to_file(
        *response, destination, http::DigestKind::sha256,
        [&](std::uint64_t done) {
          // An empty std::function throws when called, so a caller that wants no progress can pass
          // one.
          if (progress) progress(JavaProgress{JavaStage::downloading, done, total});
        },
        false, total);
  } catch (const http::DownloadError& e) {
    // A body that runs too long is put down to the service; failures at other stages are reported
    // as Io.
    if (e.stage() == http::DownloadError::Stage::too_long) return RuntimeError::unreachable(e.what());
    return RuntimeError::io(e.error());
  }
  const std::uint64_t done = downloaded.bytes;

  if (progress) progress(JavaProgress{JavaStage::verifying, done, total});
  const std::string& got = downloaded.digest;
  // The digest was built during streaming, so verifying is a text comparison and does not read the
  // file again.
  if (got == release.checksum) return std::nullopt;
  std::error_code ignored;
  // The error_code overload does not throw, so a file that cannot be deleted still leads to the
  // mismatch error below.
  std::filesystem::remove(destination, ignored);
  return RuntimeError::checksum_mismatch(release.checksum, got);
}

std::string hex_lower(const std::array<unsigned char, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char byte : digest) {
    // High half first: 0xAF gives "a" then "f".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::string sanitize_version_text(std::string_view text) {
  return replace_others(text, [](char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

std::string sanitize_package_name(std::string_view text) {
  // "a/b\c.zip" leaves "c.zip"; "a/" leaves nothing and so ends as the default name.
  if (auto separator = text.find_last_of("/\\"); separator != std::string_view::npos) {
    text.remove_prefix(separator + 1);
  }
  std::string out = replace_others(
      text, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-' || c == '+'; });
  if (out.empty() || out.front() == '.') return std::string(kDefaultPackageName);
  return out;
}

}  // namespace varn::runtime
