/*
 * Checks how a Java release is found and fetched: the service's JSON answer is parsed, its link is
 * held against an allowed host, its texts are cleaned for use in paths, and the package is
 * downloaded and compared with its published digest. The parsing, host and text tests call the
 * functions directly on literals. The query and download tests run against a local HTTPS peer,
 * which needs a route before a request can be answered as intended and which records the requests
 * it gets. A RuntimeStatus holds an error or nothing, so ASSERT_FALSE on one means success, while
 * ASSERT_TRUE on a RuntimeResult means it has a value.
 */
#include "varn/runtime/adoptium.hpp"

#include "support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace varn::runtime {
namespace {

using testing::JavaServicePeer;
using testing::TempDir;
using ::testing::HasSubstr;
using Reply = https_peer::Reply;

// Passed to the parser and to the host check as the allowed host; the download tests use the
// peer's own trusted_host instead, because their links point at the peer.
constexpr std::string_view kTrusted = "github.com";

// Fixes the system to windows/x64, the pair that the no-build message has to repeat. The major
// takes part in that message too, so the no-build test passes 17 to show that it is not the
// default 21.
RuntimeResult<TemurinRelease> parse(std::string_view body, std::uint32_t major = 21) {
  return parse_temurin_release(body, major, "windows", "x64", kTrusted);
}

// The second asset is complete and has other values, so a parser that read past the first one
// would be caught. In the name, the space and both brackets each turn into an underscore: "x64
// (1)" becomes "x64__1_". The checksum is lower-cased, which lets it be compared with a digest
// written by hex_lower.
TEST(ParseTemurinRelease, ReadsTheFieldsOfTheFirstAssetOnly) {
  auto result = parse(R"([
    {"binary": {"package": {"checksum": "ABCdef01", "link": "https://github.com/a/OpenJDK21U.zip",
                            "name": "OpenJDK21U-jre_x64 (1).zip", "size": 48123456}},
     "version": {"semver": "21.0.5+11"}},
    {"binary": {"package": {"checksum": "ff", "link": "https://github.com/b.zip", "name": "b.zip"}},
     "version": {"semver": "21.0.4+7"}}])");
  ASSERT_TRUE(result) << result.error().message();
  const TemurinRelease& release = result.value();
  EXPECT_EQ(release.size, 48123456u);
  EXPECT_EQ(release.semver, "21.0.5+11");
  EXPECT_EQ(release.link, "https://github.com/a/OpenJDK21U.zip");
  EXPECT_EQ(release.name, "OpenJDK21U-jre_x64__1_.zip");
  EXPECT_EQ(release.checksum, "abcdef01");
}

// Only the link and the checksum are required. A size that is negative, fractional, quoted or too
// large is dropped instead of failing the parse; 18446744073709551616 is 2^64, one more than the
// field can hold. A name that is absent, not a string, ends in a slash or starts with a dot
// becomes "temurin.zip", and a version without a semver string becomes "unknown".
TEST(ParseTemurinRelease, FallsBackForAbsentOptionalFields) {
  struct Case {
    const char* package_extra;
    const char* version;
    std::optional<std::uint64_t> size;
    const char* name;
    const char* semver;
  };
  const Case cases[] = {
      {R"("size": 12, "name": "jre.zip")", R"({"semver": "21.0.5 beta/2"})", 12, "jre.zip", "21.0.5_beta_2"},
      {R"("size": -1)", R"({})", std::nullopt, "temurin.zip", "unknown"},
      {R"("size": 1.5, "name": 7)", R"({"semver": 21})", std::nullopt, "temurin.zip", "unknown"},
      {R"("size": 18446744073709551616, "name": "dir/")", R"("21")", std::nullopt, "temurin.zip", "unknown"},
      {R"("size": "12", "name": ".hidden.zip")", R"({"semver": "21é"})", std::nullopt, "temurin.zip", "21_"},
  };
  for (const Case& c : cases) {
    // The case's text is spliced in after the link, and the version is inserted as raw JSON, so a
    // row can also supply a version that is a string and not an object.
    std::string body = std::string(R"([{"binary": {"package": {"checksum": "aa", "link": "https://github.com/x", )") +
                       c.package_extra + "}}, \"version\": " + c.version + "}]";
    auto result = parse(body);
    ASSERT_TRUE(result) << body << ": " << result.error().message();
    EXPECT_EQ(result.value().size, c.size) << body;
    EXPECT_EQ(result.value().name, c.name) << body;
    EXPECT_EQ(result.value().semver, c.semver) << body;
  }
}

// An answer that is valid JSON but has the wrong shape counts as "nothing published", not as a
// failed request. Each level is covered: the outer array, the asset, the binary, the package and
// then the link and checksum, either missing or of the wrong type.
TEST(ParseTemurinRelease, AnswersWithoutAUsablePackageAreNoBuild) {
  const char* bodies[] = {
      "[]",
      "{}",
      "[1]",
      R"([{"version": {"semver": "21"}}])",
      R"([{"binary": []}])",
      R"([{"binary": {"package": "x"}}])",
      R"([{"binary": {"package": {"checksum": "aa"}}}])",
      R"([{"binary": {"package": {"link": 5, "checksum": "aa"}}}])",
      // The first asset decides, even when a later one is complete.
      R"([{"binary": {"package": {"link": "https://github.com/x"}}},
          {"binary": {"package": {"link": "https://github.com/y", "checksum": "aa"}}}])",
      R"([{"binary": {"package": {"link": "https://github.com/x", "checksum": null}}}])",
  };
  for (const char* body : bodies) {
    auto result = parse(body, 17);
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().kind(), RuntimeError::Kind::NoBuild) << body;
    EXPECT_EQ(result.error().message(), "no Eclipse Temurin build is published for Java 17 on windows/x64") << body;
  }
}

// The first body has a foreign link and no checksum. Were the checksum looked at first, the result
// would be NoBuild, so the expected refusal fixes the order of the two checks.
TEST(ParseTemurinRelease, ChecksTheLinkBeforeTheChecksumAndRefusesText) {
  auto untrusted = parse(R"([{"binary": {"package": {"link": "https://evil.example/x.zip"}}}])");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message(),
            "refusing to download from evil.example: VARN only accepts Java packages from github.com");

  // Text that does not parse is reported as Unreachable, unlike JSON of the wrong shape, and the
  // parser's position is kept in the message.
  auto not_json = parse("<html>busy</html>");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind(), RuntimeError::Kind::Unreachable);
  EXPECT_THAT(not_json.error().message(), HasSubstr("could not reach the Java download service: "));
  EXPECT_THAT(not_json.error().message(), HasSubstr("line 1"));
}

TEST(CheckDownloadHost, AcceptsTheTrustedHostAndItsSubDomainsOnly) {
  struct Case {
    const char* link;
    const char* refused_as;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://github.com/adoptium/x.zip", nullptr},
      {"https://github.com", nullptr},
      {"https://GitHub.COM/x", nullptr},
      {"https://github.com:443/x", nullptr},
      {"https://user:pw@github.com/x", nullptr},
      {"https://a@b@github.com:8443?x", nullptr},
      {"https://objects.github.com/x", nullptr},
      {"https://a.b.github.com#x", nullptr},
      {"http://github.com/x.zip", "http://github.com/x.zip"},
      {"HTTPS://github.com/x.zip", "HTTPS://github.com/x.zip"},
      {"https://", ""},
      {"ftp://github.com/x", "ftp://github.com/x"},
      {"https://evilgithub.com/x", "evilgithub.com"},
      {"https://github.com.evil.example/x", "github.com.evil.example"},
      {"https://github.com@Evil.Example/x", "evil.example"},
      {"https://EVIL.example:443/github.com", "evil.example"},
  };
  for (const Case& c : cases) {
    auto refused = check_download_host(c.link, kTrusted);
    if (!c.refused_as) {
      EXPECT_FALSE(refused) << c.link;
      continue;
    }
    ASSERT_TRUE(refused) << c.link;
    EXPECT_EQ(refused->kind(), RuntimeError::Kind::UntrustedSource);
    EXPECT_EQ(refused->from(), c.refused_as) << c.link;
    EXPECT_EQ(refused->allowed(), "github.com");
  }
}

// A package name is cut to its last component, with both kinds of slash as separators, and falls
// back to "temurin.zip" when that is empty or starts with a dot. A version is not cut: "../x"
// becomes ".._x", so the folder that install_runtime names after it, "temurin-.._x", is still a
// single path component. A character outside ASCII gives one underscore however many bytes it has,
// as "1€" shows.
TEST(Sanitize, PackageNamesAndVersionTexts) {
  const std::pair<const char*, const char*> names[] = {
      {"../../evil.exe", "evil.exe"},
      {"..\\..\\evil.exe", "evil.exe"},
      {".hidden.zip", "temurin.zip"},
      {"dir/", "temurin.zip"},
      {"", "temurin.zip"},
      {"jre 21 (x64).zip", "jre_21__x64_.zip"},
      {"OpenJDK17U-jre_x64_linux_hotspot_17.0.9_9.tar.gz", "OpenJDK17U-jre_x64_linux_hotspot_17.0.9_9.tar.gz"},
      {"a:b.zip", "a_b.zip"},
      {"jré+1.zip", "jr_+1.zip"},
  };
  for (auto [in, out] : names) EXPECT_EQ(sanitize_package_name(in), out) << in;

  const std::pair<const char*, const char*> versions[] = {
      {"21.0.5+11", "21.0.5+11"},
      {"21.0.5 beta/2", "21.0.5_beta_2"},
      {"17.0.9+9-LTS", "17.0.9+9-LTS"},
      {"../x", ".._x"},
      {"", ""},
      {"1€", "1_"},
  };
  for (auto [in, out] : versions) EXPECT_EQ(sanitize_version_text(in), out) << in;
}

// The bytes run 0x0a, 0x1b, 0x2c and so on, and the cast wraps them at 256: index 15 gives 265,
// stored as 0x09. That covers a leading zero, which must be written, and digits on both sides of
// 9.
TEST(HexLower, WritesTwoDigitsPerByteInOrder) {
  std::array<unsigned char, 32> digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(i * 17 + 10);
  EXPECT_EQ(hex_lower(digest), "0a1b2c3d4e5f708192a3b4c5d6e7f8091a2b3c4d5e6f8091a2b3c4d5e6f70819");
}

// The exact target is checked, parameter order included, and a single request must be enough. The
// checksum goes in as "AB12" and comes out as "ab12", so the answer did pass through the parser.
TEST(QueryLatestRelease, AsksTheServiceForThisSystemsJreAndReadsTheAnswer) {
  JavaServicePeer java;
  java.peer.route(
      "java.localhost", java.query_target(21),
      Reply::json(testing::release_document(java.package_url("jre.tar.gz"), "AB12", "jre.tar.gz", "21.0.5+11", 1000)));
  auto result = query_latest_release(21, java.service);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result.value().semver, "21.0.5+11");
  EXPECT_EQ(result.value().checksum, "ab12");

  auto requests = java.peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v3/assets/latest/21/hotspot?architecture=x64&image_type=jre&os=" +
                                    std::string(kServiceOs) + "&vendor=eclipse");
  EXPECT_EQ(requests[0].header("User-Agent"), "VARN/0.1.0");
}

// Separates a service that answered "nothing" from one that gave no usable answer. Major 17 gets
// an empty array padded to the cap, which is still parsed and means NoBuild. The others must be
// Unreachable: 18 is a byte too long, 19 is a 404, 20 holds a byte that is not valid UTF-8, and 22
// has no route at all.
TEST(QueryLatestRelease, FailedRequestsAreUnreachableNotNoBuild) {
  JavaServicePeer java;
  // 10 MiB exactly is read; one byte more is refused before it is parsed.
  std::string at_cap = "[]" + std::string(kMaxAnswerBytes - 2, ' ');
  java.peer.route("java.localhost", java.query_target(17), Reply::json(at_cap));
  java.peer.route("java.localhost", java.query_target(18), Reply::json(at_cap + " "));
  java.peer.route("java.localhost", java.query_target(19), Reply::status_only(404));
  java.peer.route("java.localhost", java.query_target(20), Reply::json("[\"\xff\"]"));

  auto at = query_latest_release(17, java.service);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().kind(), RuntimeError::Kind::NoBuild);
  EXPECT_EQ(at.error().os(), kServiceOs);
  EXPECT_EQ(at.error().arch(), "x64");

  for (std::uint32_t major : {18u, 19u, 20u, 22u}) {
    auto result = query_latest_release(major, java.service);
    ASSERT_FALSE(result) << major;
    EXPECT_EQ(result.error().kind(), RuntimeError::Kind::Unreachable) << major;
    EXPECT_THAT(result.error().message(), HasSubstr("could not reach the Java download service: ")) << major;
  }
}

// Serves one package from the peer and collects the progress reports of its download. The
// "runtimes" folder is not created here, so download_release has to make it.
class DownloadRelease : public ::testing::Test {
 protected:
  // A package of `size` pattern bytes under /packages/jre.zip.
  TemurinRelease serve(std::uint64_t size, Reply reply) {
    java.peer.route("files.localhost", "/packages/jre.zip", std::move(reply));
    TemurinRelease release;
    release.link = java.package_url("jre.zip");
    release.name = "jre.zip";
    release.semver = "21.0.5+11";
    // The digest is that of `size` pattern bytes, whatever the reply really sends. Tests use this
    // to describe a full package while the reply is cut short or redirects elsewhere. The
    // release's size stays unset unless a test fills it in.
    release.checksum = https_peer::pattern_sha256_hex(size);
    return release;
  }
  RuntimeStatus download(const TemurinRelease& release) {
    return download_release(
        release, destination, [this](const JavaProgress& p) { seen.push_back(p); }, java.service);
  }

  JavaServicePeer java;
  // Must be declared before destination, whose initializer calls temp.path(); members are
  // initialized in the order they are declared.
  TempDir temp;
  std::filesystem::path destination = temp.path() / "runtimes" / ".jre.zip.part";
  // Grows over all downloads of one test, so a test that looks at a second download has to clear
  // it first.
  std::vector<JavaProgress> seen;
};

TEST_F(DownloadRelease, ReportsEveryChunkAndKeepsAVerifiedFile) {
  constexpr std::uint64_t size = 200'000;
  auto release = serve(size, Reply::pattern(size));
  std::transform(release.checksum.begin(), release.checksum.end(), release.checksum.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The parser lower-cases a published checksum; one that comes in upper case still matches.
  release = parse_temurin_release(testing::release_document(release.link, release.checksum, "jre.zip"), 21, "linux",
                                  "x64", java.service.trusted_host)
                .value();
  release.size = 5;  // Content-Length wins over the published size

  ASSERT_FALSE(download(release));
  EXPECT_EQ(std::filesystem::file_size(destination), size);
  ASSERT_GE(seen.size(), 3u);
  std::uint64_t previous = 0;
  // The last report is left out, being the one for verifying. Each of the others must move forward
  // from the one before by at most one chunk, and the first must already be above zero; the report
  // at zero bytes comes from install_release, not from the download.
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].stage, JavaStage::downloading);
    EXPECT_GT(seen[i].bytes_done, previous);
    EXPECT_LE(seen[i].bytes_done - previous, kDownloadChunkBytes);
    EXPECT_EQ(seen[i].bytes_total, size);
    previous = seen[i].bytes_done;
  }
  EXPECT_EQ(seen.back(), (JavaProgress{JavaStage::verifying, size, size}));
}

// With chunked framing there is no Content-Length, so the total comes from the release or stays
// empty. The second run announces 123456 bytes, gets 70000 and still succeeds: a body shorter than
// the published size is no error in itself, as the digest decides.
TEST_F(DownloadRelease, WithoutALengthTheTotalIsThePublishedSizeOrNone) {
  constexpr std::uint64_t size = 70'000;
  Reply reply = Reply::pattern(size);
  reply.framing = Reply::Framing::chunked;
  auto release = serve(size, reply);
  ASSERT_FALSE(download(release));
  ASSERT_FALSE(seen.empty());
  for (const auto& p : seen) EXPECT_EQ(p.bytes_total, std::nullopt);

  seen.clear();
  release.size = 123'456;
  ASSERT_FALSE(download(release));
  for (const auto& p : seen) EXPECT_EQ(p.bytes_total, 123'456u);
}

// The published digest is that of 999 bytes while 1000 are served. The mismatch shows after the
// verifying report, and the finished file is deleted, unlike the partial file of a broken
// transfer.
TEST_F(DownloadRelease, AMismatchDeletesTheFileAndNamesBothDigests) {
  auto release = serve(1000, Reply::pattern(1000));
  std::string published = https_peer::pattern_sha256_hex(999);
  release.checksum = published;
  auto error = download(release);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RuntimeError::Kind::ChecksumMismatch);
  EXPECT_EQ(error->message(), "the downloaded runtime does not match its published checksum (expected " + published +
                                  ", got " + https_peer::pattern_sha256_hex(1000) + ")");
  EXPECT_FALSE(std::filesystem::exists(destination));
  EXPECT_EQ(seen.back().stage, JavaStage::verifying);
}

// The host check applies to the published link and not to where it leads; the digest, which the
// release carries, must still match the final body. A redirect to plain http is refused as
// Unreachable.
TEST_F(DownloadRelease, RedirectsMustStayOnHttpsButNeedNotStayOnTheTrustedHost) {
  auto release = serve(1000, Reply::redirect(java.peer.url("/elsewhere/jre.zip", "b.localhost")));
  java.peer.route("b.localhost", "/elsewhere/jre.zip", Reply::pattern(1000));
  ASSERT_FALSE(download(release));
  EXPECT_EQ(std::filesystem::file_size(destination), 1000u);

  java.peer.route("files.localhost", "/packages/plain.zip",
                  Reply::redirect("http://127.0.0.1:" + std::to_string(java.peer.port()) + "/elsewhere/jre.zip"));
  release.link = java.package_url("plain.zip");
  auto error = download(release);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RuntimeError::Kind::Unreachable);
}

// The link names a host of the peer that is not the allowed one. No recorded request and no
// "runtimes" folder prove that the check comes before any network or disk work.
TEST_F(DownloadRelease, RefusesAnUntrustedLinkBeforeAnyRequestOrFile) {
  TemurinRelease release;
  release.link = java.peer.url("/packages/jre.zip", "b.localhost");
  release.checksum = "00";
  auto error = download(release);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RuntimeError::Kind::UntrustedSource);
  EXPECT_EQ(error->from(), "b.localhost");
  EXPECT_TRUE(java.peer.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(destination.parent_path()));
}

// The reply promises 300000 bytes and stops after 100000. The partial file is left for the caller,
// and install_runtime removes it whatever the outcome. No verifying report may appear, since the
// digest of an incomplete body is never reached.
TEST_F(DownloadRelease, ABodyCutShortIsAnIoErrorAndLeavesThePartialFile) {
  Reply reply = Reply::pattern(300'000);
  reply.stop_after = 100'000;
  auto release = serve(300'000, reply);
  auto error = download(release);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RuntimeError::Kind::Io);
  EXPECT_TRUE(std::filesystem::exists(destination));
  for (const auto& p : seen) EXPECT_EQ(p.stage, JavaStage::downloading);
}

// Without a Content-Length the published size serves as the upper bound. The digest fits the whole
// 300000 bytes, so the length alone can fail this download, and no report may go beyond 100000.
TEST_F(DownloadRelease, ABodyWithoutALengthStopsAtThePublishedSize) {
  Reply reply = Reply::pattern(300'000);
  reply.framing = Reply::Framing::chunked;
  auto release = serve(300'000, reply);
  release.size = 100'000;
  auto error = download(release);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RuntimeError::Kind::Unreachable);
  EXPECT_THAT(error->message(), HasSubstr("longer than the 100000 bytes announced"));
  for (const auto& p : seen) EXPECT_LE(p.bytes_done, 100'000u);
}

// A folder stands where the package file should be created, so opening it fails and the system's
// own error text is passed on.
TEST_F(DownloadRelease, AFolderInTheWayIsAnIoError) {
  auto release = serve(10, Reply::pattern(10));
  std::filesystem::create_directories(destination);
  auto error = download(release);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RuntimeError::Kind::Io);
  ASSERT_TRUE(error->io_error());
  EXPECT_THAT(error->message(), HasSubstr("(os error"));
}

}  // namespace
}  // namespace varn::runtime
