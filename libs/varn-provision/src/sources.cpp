/*
 * Lists the versions that the Vanilla manifest and the Paper service offer, and resolves one
 * version to a jar address with its size and digest. Everything goes through fetch_json, which
 * turns client and parse failures into ProvisionError. The helpers then pick members out of the
 * parsed document by pointer, so a document must outlive what was found in it. Missing required
 * members raise UnexpectedResponse, while optional ones such as the size simply stay empty. A
 * resolved ServerDownload is meant for download_verified, which checks its file name and digest.
 */
#include "varn/provision/sources.hpp"

#include <algorithm>
#include <limits>

namespace varn::provision {
namespace {

// The unreserved characters of RFC 3986, compared by ASCII range so that the locale has no say.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Encodes byte by byte, so a multi-byte character gives several escapes: C3 A9 becomes "%C3%A9". A
// slash becomes "%2F" and cannot start another path segment.
std::string percent_encode_segment(std::string_view text) {
  // A segment of dots alone would climb the path once the address is normalised.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Plain char may be signed; without this cast a byte from 80 up could give a negative index
    // into hex.
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // High half first: 2F gives hex[2] and hex[15], that is "2F".
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// A non-negative integer that fits in 64 bits; anything else is absent.
std::optional<std::uint64_t> unsigned_integer(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // An integer held as signed counts from 0 up. Values such as -1, 1.5 or the text "5" end as
  // absent, not as an error.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Answers null both for a missing key and for a value that is not an object, so callers need not
// check the type first. The pointer refers into the given object and is valid only as long as that
// is.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member of another type counts as missing: a numeric "id" gives null just as no "id" does.
const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// For members the download cannot do without. The url only tells the error which document was at
// fault.
std::string json_string_field(const json::Value& value, std::string_view key, const std::string& url) {
  if (const std::string* s = text_member(value, key)) return *s;
  throw ProvisionError::unexpected_response(url, "missing field `" + std::string(key) + "`");
}

void sort_newest_first(std::vector<VersionOption>& rows) {
  // Stable, so versions the comparison ranks equal keep the order in which the source function
  // listed them.
  std::stable_sort(rows.begin(), rows.end(), [](const VersionOption& a, const VersionOption& b) {
    return server::compare_versions_newest_first(a, b);
  });
}

std::vector<VersionOption> vanilla_versions(const Services& services) {
  std::string url = manifest_url(services);
  json::Value manifest = fetch_json(services, url);
  const json::Value* versions = member(manifest, "versions");
  if (!versions || !versions->is_array()) {
    throw ProvisionError::unexpected_response(url, "no versions array in manifest");
  }
  std::vector<VersionOption> rows;
  for (const auto& entry : *versions) {
    const std::string* id = text_member(entry, "id");
    const std::string* type = text_member(entry, "type");
    // Keeps releases only, which is why each row is marked stable. An entry without a textual id
    // or type is skipped and does not spoil the list.
    if (id && type && *type == "release") rows.push_back(VersionOption{*id, true});
  }
  return rows;
}

std::vector<VersionOption> paper_versions(const Services& services) {
  std::string url = project_url(services);
  json::Value project = fetch_json(services, url);
  const json::Value* groups = member(project, "versions");
  if (!groups || !groups->is_object()) {
    throw ProvisionError::unexpected_response(url, "no versions object in response");
  }
  // Groups in the byte order of their keys, whatever order the document gave.
  std::vector<std::pair<std::string, const json::Value*>> ordered;
  // The pointers lead into project, which stays alive and unchanged until the rows are copied out.
  for (auto it = groups->begin(); it != groups->end(); ++it) ordered.emplace_back(it.key(), &it.value());
  // Byte order puts "1.10" before "1.9". That is no version order, but list_versions sorts the
  // rows afterwards, so this settles only the order of ties.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<VersionOption> rows;
  for (const auto& [key, group] : ordered) {
    if (!group->is_array()) continue;
    for (const auto& v : *group) {
      if (!v.is_string()) continue;
      const auto& text = v.get_ref<const std::string&>();
      // A hyphen or a "w" marks a version as not stable: "1.21.4" is stable, "1.21.4-rc1" and
      // "24w14a" are not.
      bool stable = text.find('-') == std::string::npos && text.find('w') == std::string::npos;
      rows.push_back(VersionOption{text, stable});
    }
  }
  return rows;
}

ServerDownload resolve_vanilla(const Services& services, const std::string& version) {
  std::string url = manifest_url(services);
  json::Value manifest = fetch_json(services, url);
  const json::Value* versions = member(manifest, "versions");
  const json::Value* entry = nullptr;
  if (versions && versions->is_array()) {
    // The type is not looked at here, so an id that vanilla_versions leaves out, such as a
    // snapshot, can still be resolved. The first entry with the id wins.
    for (const auto& e : *versions) {
      const std::string* id = text_member(e, "id");
      if (id && *id == version) {
        entry = &e;
        break;
      }
    }
  }
  // A manifest without a versions array ends here as well, as NoSuchVersion, whereas listing
  // reports it as UnexpectedResponse.
  if (!entry) throw ProvisionError::no_such_version(ServerSource::Vanilla, version);
  const std::string* doc_url = text_member(*entry, "url");
  if (!doc_url) throw ProvisionError::unexpected_response(url, "version entry had no url");
  // The manifest entry holds no download itself; it points to a second document that does.
  json::Value doc = fetch_json(services, *doc_url);
  const json::Value* downloads = member(doc, "downloads");
  const json::Value* server = downloads && downloads->is_object() ? member(*downloads, "server") : nullptr;
  if (!server) throw ProvisionError::unexpected_response(url, version + " has no server download");
  ServerDownload d;
  d.url = json_string_field(*server, "url", *doc_url);
  const std::string* sha1 = text_member(*server, "sha1");
  if (!sha1) throw ProvisionError::unexpected_response(d.url, "server download had no sha1");
  d.checksum = Checksum{Checksum::Kind::Sha1, *sha1};
  // Optional: without a usable size the download still goes ahead, with a total only if the
  // response announces one.
  d.size = unsigned_integer(member(*server, "size"));
  d.minecraft_version = version;
  // The version becomes part of a file name; download_verified refuses the result if it holds a
  // separator or a colon.
  d.file_name = "minecraft_server-" + version + ".jar";
  d.source = ServerSource::Vanilla;
  return d;
}

ServerDownload resolve_paper(const Services& services, const std::string& version) {
  std::string url = latest_build_url(services, version);
  json::Value build = fetch_json(services, url);
  const json::Value* downloads = member(build, "downloads");
  const json::Value* server = downloads && downloads->is_object() ? member(*downloads, "server:default") : nullptr;
  if (!server) {
    throw ProvisionError::unexpected_response(project_url(services), "build had no server:default download");
  }
  ServerDownload d;
  d.url = json_string_field(*server, "url", url);
  // The service chooses this name, so it is untested text until is_plain_file_name has seen it.
  d.file_name = json_string_field(*server, "name", url);
  const json::Value* checksums = member(*server, "checksums");
  const std::string* sha256 = checksums ? text_member(*checksums, "sha256") : nullptr;
  if (!sha256) throw ProvisionError::unexpected_response(d.url, "download had no sha256 checksum");
  d.checksum = Checksum{Checksum::Kind::Sha256, *sha256};
  // The build number is informative only; an id that is missing or not a non-negative integer
  // leaves build empty.
  if (auto id = unsigned_integer(member(build, "id"))) d.build = std::to_string(*id);
  d.size = unsigned_integer(member(*server, "size"));
  d.minecraft_version = version;
  d.source = ServerSource::Paper;
  return d;
}

}  // namespace

std::string user_agent() { return std::string("VARN/") + VARN_PACKAGE_VERSION; }

http::Options client_options() {
  http::Options o;
  o.connect_timeout = std::chrono::seconds(15);
  o.read_timeout = std::chrono::seconds(60);
  o.max_redirects = 5;
  o.user_agent = user_agent();
  o.use_environment_proxy = false;
  return o;
}

Services default_services() {
  return Services{std::string(kManifestServiceBase), std::string(kPaperServiceBase), client_options()};
}

std::string manifest_url(const Services& services) {
  return services.manifest_base + "/mc/game/version_manifest_v2.json";
}

std::string project_url(const Services& services) { return services.paper_base + "/v3/projects/paper"; }

std::string latest_build_url(const Services& services, std::string_view version) {
  // "1.21.4" passes unchanged, while "../x" becomes "..%2Fx" and stays one segment.
  return project_url(services) + "/versions/" + percent_encode_segment(version) + "/builds/latest";
}

json::Value fetch_json(const Services& services, const std::string& url) {
  std::string text;
  try {
    // The byte limit bounds what a single document can take up in memory.
    text = http::get_text(url, services.http, kMaxDocumentBytes);
  } catch (const http::Error& e) {
    throw ProvisionError::request_failed(url, e);
  }
  try {
    return json::parse(text);
  } catch (const json::ParseError& e) {
    // Text that is not JSON is the service's fault, not the connection's, hence UnexpectedResponse
    // with the parser's message as detail.
    throw ProvisionError::unexpected_response(url, e.what());
  }
}

std::vector<VersionOption> list_versions(const Services& services, ServerSource source) {
  std::vector<VersionOption> rows = source == ServerSource::Vanilla ? vanilla_versions(services)
                                                                    : paper_versions(services);
  sort_newest_first(rows);
  return rows;
}

ServerDownload resolve_server_download(const Services& services, ServerSource source, const std::string& version) {
  // Any source other than Vanilla takes the Paper branch, here and in list_versions. A new
  // enumerator would do so without a compiler warning.
  return source == ServerSource::Vanilla ? resolve_vanilla(services, version) : resolve_paper(services, version);
}

}  // namespace varn::provision
