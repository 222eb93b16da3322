/*
 * Checks how version lists and download details are read from the Vanilla and Paper services. Each
 * test routes hand-written JSON on a local peer, calls list_versions or resolve_server_download,
 * and compares the rows, the ServerDownload fields or the ProvisionError that comes back. Vanilla
 * takes two steps, from the manifest to a version document, while Paper is asked directly for the
 * latest build of a version. The error tests compare exact messages, because the address in a
 * message tells which document was at fault.
 */
#include "support.hpp"

#include "varn/provision/sources.hpp"

#include <cstdlib>

namespace varn::provision {
namespace {

using https_peer::Peer;
using https_peer::Reply;
using testing::error_of;
using testing::services_for;

// Tests route the peer at this path, and manifest_url must lead to the same one.
const std::string kManifest = "/mc/game/version_manifest_v2.json";
// Also the prefix of the build addresses, which add /versions/, the version and /builds/latest.
const std::string kProject = "/v3/projects/paper";

// Reduces rows to plain pairs, so one comparison checks the order, the number of rows and the
// stable flag together.
std::vector<std::pair<std::string, bool>> rows_of(const std::vector<VersionOption>& rows) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& r : rows) out.emplace_back(r.minecraft_version, r.stable);
  return out;
}

// Versions compare by number and not as text, so 1.20.10 comes before 1.20.4. Entries that are not
// objects, have a numeric id, or have no type or a type other than exactly "release" are skipped
// without an error; a missing url does not matter for listing.
TEST(ListVersions, VanillaListsOnlyReleaseEntriesNewestFirst) {
  Peer peer;
  peer.route(kManifest, Reply::json(R"({"latest":{},"versions":[
    {"id":"1.20.4","type":"release","url":"x"},
    {"id":"24w14a","type":"snapshot"},
    {"id":"1.21","type":"release"},
    5,
    {"id":7,"type":"release"},
    {"id":"1.19"},
    {"id":"1.18","type":"Release"},
    {"id":"1.20.10","type":"release"}]})"));
  auto rows = list_versions(services_for(peer), ServerSource::Vanilla);
  std::vector<std::pair<std::string, bool>> expected = {{"1.21", true}, {"1.20.10", true}, {"1.20.4", true}};
  EXPECT_EQ(rows_of(rows), expected);
  auto requests = peer.requests();
  // The manifest alone is enough for a list, so no version document may be fetched.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].host, "meta.localhost");
  EXPECT_EQ(requests[0].header("user-agent"), "VARN/0.1.0");
}

// The two 1.21.4 rows come from different groups yet stand side by side, so the order covers all
// groups together. A group that is not an array and entries that are not strings are skipped, and
// release candidates, pre-releases and snapshots are listed but marked unstable.
TEST(ListVersions, PaperWalksGroupsInKeyOrderKeepsDuplicatesAndMarksPreReleasesUnstable) {
  Peer peer;
  peer.route(kProject, Reply::json(R"({"project":{"id":"paper"},"versions":{
    "1.21":["1.21.4","1.21.5-rc1","1.21.5-pre2"],
    "1.20":["1.20.4", 5, null],
    "snapshots":["24w14a"],
    "odd":"not a group",
    "again":["1.21.4"]}})"));
  auto rows = list_versions(services_for(peer), ServerSource::Paper);
  std::vector<std::pair<std::string, bool>> expected = {{"1.21.5-rc1", false}, {"1.21.5-pre2", false},
                                                        {"1.21.4", true},      {"1.21.4", true},
                                                        {"1.20.4", true},      {"24w14a", false}};
  EXPECT_EQ(rows_of(rows), expected);
}

TEST(ListVersions, ReportsBadDocumentsAndFailedRequestsWithTheirMessages) {
  std::string padded_ok = R"({"versions":[]})";
  // Trailing spaces are valid JSON whitespace, so padding brings the document to exactly the size
  // limit without changing its meaning.
  padded_ok.resize(kMaxDocumentBytes, ' ');
  std::string padded_over = padded_ok + " ";
  struct Case {
    const char* name;
    ServerSource source;
    Reply reply;
    ProvisionError::Kind kind;
    // Empty for Unreachable cases, where the message ends with the address and the reason is kept
    // in causes().
    std::string message_after_url;  // what follows the document's address in the message
  } cases[] = {
      {"manifest without array", ServerSource::Vanilla, Reply::json(R"({"versions":{}})"),
       ProvisionError::Kind::UnexpectedResponse, ": no versions array in manifest"},
      {"project with array", ServerSource::Paper, Reply::json(R"({"versions":["1.21"]})"),
       ProvisionError::Kind::UnexpectedResponse, ": no versions object in response"},
      {"manifest 404", ServerSource::Vanilla, Reply::status_only(404), ProvisionError::Kind::Unreachable, ""},
      {"one byte over the cap", ServerSource::Vanilla, Reply::json(padded_over), ProvisionError::Kind::Unreachable, ""},
      {"not utf-8", ServerSource::Paper, Reply::json("{\"versions\":{\"\xFF\":[]}}"), ProvisionError::Kind::Unreachable,
       ""},
      {"not json", ServerSource::Paper, Reply::json("{\"versions\":\n  {,}}"), ProvisionError::Kind::UnexpectedResponse,
       ": parse error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case keeps the route of one case from answering another.
    Peer peer;
    std::string path = c.source == ServerSource::Vanilla ? kManifest : kProject;
    peer.route(path, c.reply);
    auto services = services_for(peer);
    std::string url = c.source == ServerSource::Vanilla ? manifest_url(services) : project_url(services);
    ProvisionError e = error_of([&] { list_versions(services, c.source); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.url(), url);
    if (c.kind == ProvisionError::Kind::Unreachable) {
      // An HTTP error status, an oversized body and invalid UTF-8 all count as a failed request,
      // while a body that was read but has the wrong shape is an unexpected response.
      EXPECT_EQ(e.message(), "could not reach " + url);
      EXPECT_EQ(e.causes().size(), 1u);
    } else {
      // Only the beginning is compared, because the parser adds its own details after "parse
      // error".
      EXPECT_TRUE(e.message().starts_with("unexpected response from " + url + c.message_after_url)) << e.message();
    }
  }
  Peer peer;
  peer.route(kManifest, Reply::json(padded_ok));
  // A document of exactly the limit is accepted, and an empty versions array gives an empty list
  // and not an error.
  EXPECT_TRUE(list_versions(services_for(peer), ServerSource::Vanilla).empty());
}

TEST(ListVersions, AJsonSyntaxErrorNamesTheLineAndColumn) {
  Peer peer;
  peer.route(kProject, Reply::json("{\"versions\":\n  {,}}"));
  ProvisionError e = error_of([&] { list_versions(services_for(peer), ServerSource::Paper); });
  // The second line is two spaces, a brace in column 3 and then the comma in column 4, where a key
  // should stand, so positions count from one.
  EXPECT_NE(e.detail().find("line 2, column 4"), std::string::npos) << e.detail();
}

TEST(ListVersions, GoesDirectEvenWhenTheEnvironmentNamesAProxy) {
  Peer peer;
  peer.route(kManifest, Reply::json(R"({"versions":[{"id":"1.21","type":"release"}]})"));
  // The proxy variables name a port where nothing is expected to listen, so a client that obeyed
  // them could not fetch the list.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // An exemption for local hosts in these variables would let the test pass even if proxies were
  // honoured.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto rows = list_versions(services_for(peer), ServerSource::Vanilla);
  // The environment belongs to the whole process, so the variables are cleared before the ASSERT
  // below, which would leave the test early when it fails.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].minecraft_version, "1.21");
}

class ResolveVanilla : public ::testing::Test {
 protected:
  // The four entries cover a snapshot, a complete release, a release without an address and a
  // release whose address is plain http. The version documents are not routed here; tests add the
  // ones they need.
  void SetUp() override {
    // This must be set before the manifest is built, because its text is copied into the JSON.
    doc_url = peer.url("/v1/packages/abc/1.20.4.json", "meta.localhost");
    peer.route(kManifest, Reply::json(R"({"versions":[
      {"id":"24w14a","type":"snapshot","url":")" +
                                      peer.url("/snap.json", "meta.localhost") + R"("},
      {"id":"1.20.4","type":"release","url":")" +
                                      doc_url + R"("},
      {"id":"1.20.3","type":"release"},
      {"id":"1.20.2","type":"release","url":"http://meta.localhost/plain.json"}]})"));
  }
  void version_doc(const std::string& path, const std::string& json) { peer.route(path, Reply::json(json)); }

  Peer peer;
  std::string doc_url;
};

TEST_F(ResolveVanilla, TakesUrlSha1AndSizeOfTheServerDownload) {
  version_doc(
      "/v1/packages/abc/1.20.4.json",
      R"({"downloads":{"client":{},"server":{"sha1":"ABC123","size":150000,"url":"https://files.localhost/s.jar"}}})");
  version_doc("/snap.json",
              R"({"downloads":{"server":{"sha1":"ff","size":-1,"url":"https://files.localhost/t.jar"}}})");
  auto services = services_for(peer);
  ServerDownload d = resolve_server_download(services, ServerSource::Vanilla, "1.20.4");
  // The address is only reported, so nothing has to be served at files.localhost for this test.
  EXPECT_EQ(d.url, "https://files.localhost/s.jar");
  EXPECT_EQ(d.checksum.kind, Checksum::Kind::Sha1);
  // The digest text keeps the letter case it had in the document.
  EXPECT_EQ(d.checksum.text, "ABC123");
  EXPECT_EQ(d.size, 150000u);
  // The name is made from the version, not taken from the s.jar at the end of the address.
  EXPECT_EQ(d.file_name, "minecraft_server-1.20.4.jar");
  EXPECT_EQ(d.minecraft_version, "1.20.4");
  EXPECT_EQ(d.build, std::nullopt);
  EXPECT_EQ(d.source, ServerSource::Vanilla);
  // A snapshot is not listed but can be resolved; a negative size is no size.
  ServerDownload snap = resolve_server_download(services, ServerSource::Vanilla, "24w14a");
  EXPECT_EQ(snap.size, std::nullopt);
}

TEST_F(ResolveVanilla, ReportsEachMissingPieceWithItsMessage) {
  auto services = services_for(peer);
  std::string manifest = manifest_url(services);
  struct Case {
    std::string version;
    // When empty, no version document is routed, because the case must fail before one is read.
    std::string doc;
    ProvisionError::Kind kind;
    // The address shows how far the lookup got: the manifest when an entry or its server download
    // is missing, the version document when the download has no url, and the download address when
    // only the sha1 is missing or is not a string.
    std::string message;
  } cases[] = {
      {"9.9", "", ProvisionError::Kind::NoSuchVersion, "Vanilla does not offer version 9.9"},
      {"1.20.4 ", "", ProvisionError::Kind::NoSuchVersion, "Vanilla does not offer version 1.20.4 "},
      {"1.20.3", "", ProvisionError::Kind::UnexpectedResponse,
       "unexpected response from " + manifest + ": version entry had no url"},
      {"1.20.4", R"({"downloads":{"client":{}}})", ProvisionError::Kind::UnexpectedResponse,
       "unexpected response from " + manifest + ": 1.20.4 has no server download"},
      {"1.20.4", R"([1])", ProvisionError::Kind::UnexpectedResponse,
       "unexpected response from " + manifest + ": 1.20.4 has no server download"},
      {"1.20.4", R"({"downloads":{"server":{"sha1":"ab"}}})", ProvisionError::Kind::UnexpectedResponse,
       "unexpected response from " + doc_url + ": missing field `url`"},
      {"1.20.4", R"({"downloads":{"server":{"url":"https://files.localhost/s.jar","sha1":5}}})",
       ProvisionError::Kind::UnexpectedResponse,
       "unexpected response from https://files.localhost/s.jar: server download had no sha1"},
      // Addresses taken from a document must be https.
      {"1.20.2", "", ProvisionError::Kind::Unreachable, "could not reach http://meta.localhost/plain.json"},
  };
  // All cases share one peer, and each non-empty doc takes the place of the one before it. Version
  // names must match exactly, so "1.20.4 " with its trailing space is not found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.doc);
    if (!c.doc.empty()) version_doc("/v1/packages/abc/1.20.4.json", c.doc);
    ProvisionError e = error_of([&] { resolve_server_download(services, ServerSource::Vanilla, c.version); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
  }
  // The plain http address must be refused before a request is sent, not after a failed one.
  EXPECT_EQ(peer.request_count("/plain.json"), 0u);
}

// The file name comes from the name field, which here differs from the end of the address, and the
// numeric id 232 becomes the text "232".
TEST(ResolvePaper, TakesTheDefaultServerDownloadOfTheLatestBuild) {
  Peer peer;
  peer.route(kProject + "/versions/1.21.4/builds/latest", Reply::json(R"({"id":232,"channel":"STABLE",
    "downloads":{"server:default":{"name":"paper-1.21.4-232.jar","size":4096,
      "checksums":{"sha256":"DEADbeef"},"url":"https://files.localhost/paper-232.jar"}}})"));
  ServerDownload d = resolve_server_download(services_for(peer), ServerSource::Paper, "1.21.4");
  EXPECT_EQ(d.url, "https://files.localhost/paper-232.jar");
  EXPECT_EQ(d.file_name, "paper-1.21.4-232.jar");
  EXPECT_EQ(d.checksum.kind, Checksum::Kind::Sha256);
  EXPECT_EQ(d.checksum.text, "DEADbeef");
  EXPECT_EQ(d.size, 4096u);
  EXPECT_EQ(d.build, "232");
  EXPECT_EQ(d.minecraft_version, "1.21.4");
  EXPECT_EQ(d.source, ServerSource::Paper);
}

// Both fields are optional, so an unusable value leaves them empty while the rest of the download
// still resolves. The last value is 2^64, one more than an unsigned 64-bit integer can hold.
TEST(ResolvePaper, LeavesBuildAndSizeAbsentUnlessTheyAreNonNegativeIntegers) {
  const char* values[] = {R"("232")", "-1", "2.5", "null", "18446744073709551616"};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    Peer peer;
    peer.route(kProject + "/versions/1.21.4/builds/latest",
               Reply::json(std::string(R"({"id":)") + v + R"(,"downloads":{"server:default":{"name":"p.jar","size":)" +
                           v + R"(,"checksums":{"sha256":"ab"},"url":"https://files.localhost/p.jar"}}})"));
    // The same bad value stands in both id and size, so one call checks both fields.
    ServerDownload d = resolve_server_download(services_for(peer), ServerSource::Paper, "1.21.4");
    EXPECT_EQ(d.build, std::nullopt);
    EXPECT_EQ(d.size, std::nullopt);
  }
  Peer peer;
  peer.route(
      kProject + "/versions/1.21.4/builds/latest",
      Reply::json(
          R"({"downloads":{"server:default":{"name":"p.jar","checksums":{"sha256":"ab"},"url":"https://x.localhost/p"}}})"));
  // A build document with no id at all is treated the same way.
  EXPECT_EQ(resolve_server_download(services_for(peer), ServerSource::Paper, "1.21.4").build, std::nullopt);
}

TEST(ResolvePaper, ReportsEachMissingPieceWithItsMessage) {
  Peer peer;
  auto services = services_for(peer);
  std::string project = project_url(services);
  // Messages name either the project address or this one, depending on the missing piece, so both
  // are needed for the comparison.
  std::string build = latest_build_url(services, "1.21.4");
  struct Case {
    Reply reply;
    ProvisionError::Kind kind;
    std::string message;
  } cases[] = {
      {Reply::status_only(404), ProvisionError::Kind::Unreachable, "could not reach " + build},
      {Reply::json(R"({"downloads":{"server":{}}})"), ProvisionError::Kind::UnexpectedResponse,
       "unexpected response from " + project + ": build had no server:default download"},
      {Reply::json(R"({"downloads":[]})"), ProvisionError::Kind::UnexpectedResponse,
       "unexpected response from " + project + ": build had no server:default download"},
      {Reply::json(R"({"downloads":{"server:default":{"name":"p.jar","checksums":{"sha256":"ab"}}}})"),
       ProvisionError::Kind::UnexpectedResponse, "unexpected response from " + build + ": missing field `url`"},
      {Reply::json(R"({"downloads":{"server:default":{"url":"https://x.localhost/p","checksums":{"sha256":"ab"}}}})"),
       ProvisionError::Kind::UnexpectedResponse, "unexpected response from " + build + ": missing field `name`"},
      {Reply::json(
           R"({"downloads":{"server:default":{"url":"https://x.localhost/p","name":"p.jar","checksums":{"sha1":"ab"}}}})"),
       ProvisionError::Kind::UnexpectedResponse,
       "unexpected response from https://x.localhost/p: download had no sha256 checksum"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Routing the same path again replaces the reply of the previous case.
    peer.route(kProject + "/versions/1.21.4/builds/latest", c.reply);
    ProvisionError e = error_of([&] { resolve_server_download(services, ServerSource::Paper, "1.21.4"); });
    EXPECT_EQ(e.kind(), c.kind);
    // A download that offers only a sha1 is rejected too: for Paper there is no falling back to
    // the weaker digest.
    EXPECT_EQ(e.message(), c.message);
    if (c.kind == ProvisionError::Kind::Unreachable) {
      ASSERT_EQ(e.causes().size(), 1u);
      // The message names only the address, so the HTTP status has to be found among the causes.
      EXPECT_EQ(e.causes()[0], "http status 404 from " + build);
    }
  }
}

// The version is outside text, so a slash, question mark, hash, space or percent sign in it must
// not change the shape of the address. Letters, digits, dots, hyphens, underscores and tildes stay
// as they are.
TEST(ResolvePaper, InsertsTheVersionAsOneEncodedPathSegment) {
  Peer peer;
  auto services = services_for(peer);
  EXPECT_EQ(latest_build_url(services, "1.21/../../x?y#z %"),
            project_url(services) + "/versions/1.21%2F..%2F..%2Fx%3Fy%23z%20%25/builds/latest");
  EXPECT_EQ(latest_build_url(services, "1.21.5-rc1_a~b"),
            project_url(services) + "/versions/1.21.5-rc1_a~b/builds/latest");
  // A segment made only of two dots would mean the parent folder, so here the dots are encoded as
  // well, although dots within a longer segment are kept.
  EXPECT_EQ(latest_build_url(services, ".."), project_url(services) + "/versions/%2E%2E/builds/latest");
  // No route exists for this path, so the call fails and its error is ignored; only the request
  // that reached the peer matters.
  error_of([&] { resolve_server_download(services, ServerSource::Paper, "../x"); });
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The slash must arrive still encoded, which shows that the HTTP client neither decoded nor
  // shortened the path on the way.
  EXPECT_EQ(requests[0].target, "/v3/projects/paper/versions/..%2Fx/builds/latest");
}

}  // namespace
}  // namespace varn::provision
