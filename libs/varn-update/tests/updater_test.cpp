// The updater against the loopback HTTPS peer, with keys and packages made by the test: the
// check, and a download that installs only a complete package signed for the announced,
// newer version.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "signing.hpp"
#include "varn/https_peer/peer.hpp"
#include "varn/json/text.hpp"
#include "varn/test_support/temp_folder.hpp"
#include "varn/update/updater.hpp"

namespace varn::update {
namespace {

namespace fs = std::filesystem;
using https_peer::Peer;
using https_peer::Reply;
using signing::PackageEntry;
using signing::SigningKey;

// What the endpoint template in settings() becomes once target, arch and current version are
// filled in. The route matches only when the updater fills in all three this way, so it changes
// together with s.current_version.
constexpr const char* kCheckPath = "/alpha/linux/x86_64/0.1.0-alpha";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the test.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string announcement(const std::string& version, const std::string& url, const std::string& signature,
                         std::optional<std::uint64_t> size) {
  json::Value package{{"url", url}, {"signature", signature}};
  // Without a size the field is left out altogether, which is how the tests get a release whose
  // length is not known before the download.
  if (size) package["size"] = *size;
  json::Value doc{{"version", version},
                  {"notes", "New things."},
                  {"pub_date", "2025-03-07T09:30:15.25+02:00"},
                  {"platforms", {{"linux-x86_64", package}}}};
  return doc.dump();
}

// One loopback peer plays both servers, told apart by host name: updates.localhost answers the
// check and files.localhost hands out packages. The members depend on each other in the order they
// are declared, from folder to tmp to prefix and marker. GoogleTest builds a new fixture for each
// test, so neither routes nor installed files carry over.
class UpdaterTest : public ::testing::Test {
 protected:
  varn::test_support::TempFolder folder{"varn-updater"};
  fs::path tmp = folder.path();
  fs::path prefix = tmp / "program";
  fs::path marker = tmp / "ran";
  Peer peer;
  SigningKey key{"\x11\x22\x33\x44\x55\x66\x77\x88"};

  // Gives a new copy on each call, so a test can change one setting and leave the rest working.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {peer.url("/alpha/{{target}}/{{arch}}/{{current_version}}", "updates.localhost")};
    s.public_key = base64_encode(key.public_key_file());
    s.current_version = "0.1.0-alpha";
    s.install_prefix = prefix;
    // The peer's certificate is checked against its own authority file, so the connections are
    // real HTTPS with verification.
    s.http.ca_file = peer.ca_file();
    // A proxy set in the environment of the machine running the tests would otherwise be asked for
    // the localhost names, and the requests would not reach the peer.
    s.http.use_environment_proxy = false;
    return s;
  }
  Updater updater() const { return Updater::create(settings()).value(); }

  // Serves `bytes` as the package and announces it with `signature`.
  Release serve(const std::string& version, const std::string& bytes, const std::string& signature,
                std::optional<std::uint64_t> size, Reply reply = {}) {
    // A reply left at its defaults becomes an ordinary full answer with the package. One that
    // brings a body, such as the cut-off reply below, goes out as given.
    if (reply.body.empty() && !reply.stop_after) reply = Reply::text(bytes, "application/gzip");
    // Reached with an empty body when a reply sets only stop_after: it keeps that setting and gets
    // the package as its body.
    if (reply.body.empty()) reply.body = bytes;
    peer.route("files.localhost", "/varn-" + version + ".tar.gz", reply);
    // The release handed back is parsed from the same text that the peer serves, so a test can go
    // straight to download and still work with what a check would have read.
    const std::string text = announcement(version, peer.url("/varn-" + version + ".tar.gz", "files.localhost"),
                                          signature, size);
    peer.route("updates.localhost", kCheckPath, Reply::json(text));
    return parse_announcement(text, "linux-x86_64").value();
  }

  // Only the folders the updater keeps: nothing downloaded, staged or installed.
  void expect_nothing_installed(const std::string& what) const {
    // Asks about the link itself. fs::exists would follow it and miss a `current` that points at a
    // folder which is not there.
    EXPECT_FALSE(fs::is_symlink(prefix / "current")) << what;
    if (fs::exists(prefix)) {
      // The walk goes through all levels, so a left-over .part file, a staging folder or a single
      // unpacked file fails here. The prefix may also not exist at all, since the fixture does not
      // create it.
      for (const auto& entry : fs::recursive_directory_iterator(prefix))
        EXPECT_TRUE(entry.is_directory() && entry.path().filename() == "versions") << what << ": " << entry.path();
    }
    // Only the packaged script writes the marker, so its presence would mean that a refused
    // program had been run.
    EXPECT_FALSE(fs::exists(marker)) << what;
  }
};

TEST_F(UpdaterTest, ChecksTheFirstHttpsEndpointThatAnswersWithThePlaceholdersFilledIn) {
  serve("0.2.0", "x", "s", 1);
  UpdaterSettings s = settings();
  const std::string answering = s.endpoints[0];
  // The endpoints are tried in order: the first is plain http, the second has no route on the
  // peer, and the third answers. The check has to get past both to find the release.
  s.endpoints = {"http://updates.localhost/never", peer.url("/missing/{{target}}", "a.localhost"), answering};
  auto found = Updater::create(s).value().check();
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found.value().has_value());
  EXPECT_EQ(found.value()->version, "0.2.0");
  EXPECT_EQ(found.value()->notes, "New things.");

  std::vector<std::string> asked;
  for (const auto& r : peer.requests()) asked.push_back(r.host + r.target);
  // The list has to match exactly: the http address leaves no request, the missing one is asked
  // once, and the search stops at the answer.
  EXPECT_EQ(asked,
            (std::vector<std::string>{"a.localhost/missing/linux", std::string("updates.localhost") + kCheckPath}));
}

// An answer that offers nothing newer is a success with an empty value and not an error, so a
// caller has to look at both. 204 is the server's own way of saying so.
TEST_F(UpdaterTest, ReportsNoReleaseForNoContentAndForVersionsThatAreNotNewer) {
  peer.route("updates.localhost", kCheckPath, Reply::status_only(204));
  auto none = updater().check();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  // The three are equal, lower by number, and lower by pre-release: "aaa" sorts before "alpha"
  // because a comes before l. "beta" sorts after it and is reported below.
  for (const char* version : {"0.1.0-alpha", "0.0.9", "0.1.0-aaa"}) {
    serve(version, "x", "s", 1);
    auto result = updater().check();
    ASSERT_TRUE(result.ok()) << version;
    EXPECT_FALSE(result.value().has_value()) << version;
  }
  serve("0.1.0-beta", "x", "s", 1);
  EXPECT_TRUE(updater().check().value().has_value());
}

TEST_F(UpdaterTest, ACheckThatCannotBeAnsweredFails) {
  struct Row {
    const char* what;
    Reply reply;
    UpdateError::Kind kind;
  };
  // An endpoint that gives no usable answer counts as unreachable, and so does a redirect that
  // would leave HTTPS. A reply that arrives but lacks the announcement's fields gets its own kind.
  const Row rows[] = {
      {"not found", Reply::status_only(404), UpdateError::Kind::unreachable},
      {"a redirect to http", Reply::redirect("http://updates.localhost/plain"), UpdateError::Kind::unreachable},
      {"not an announcement", Reply::json("{\"hello\":1}"), UpdateError::Kind::bad_announcement},
  };
  for (const auto& row : rows) {
    peer.route("updates.localhost", kCheckPath, row.reply);
    auto result = updater().check();
    ASSERT_FALSE(result.ok()) << row.what;
    EXPECT_EQ(result.error().kind(), row.kind) << row.what << ": " << result.error().message();
  }
}

// An update server that trickles its announcement never lets the read time-out pass; the check
// ends at its time limit, and the endpoints after it are not asked once the time is up.
TEST_F(UpdaterTest, ACheckOfATricklingServerEndsAtItsTimeLimit) {
  // Spaces after a JSON document are allowed, so the text stays a valid announcement and only its
  // pace is at fault. At one byte every 20 ms the 4000 spaces alone take 80 seconds, far beyond
  // the limit set below.
  Reply trickle = Reply::json(announcement("0.2.0", "https://files.localhost/p", "s", 1) + std::string(4000, ' '));
  trickle.piece_size = 1;
  trickle.pace = std::chrono::milliseconds(20);
  peer.route("updates.localhost", kCheckPath, trickle);
  // This endpoint would answer 204, which counts as success. If the check still went on to it
  // after the time was up, the result would be ok and the assertion below would fail.
  peer.route("b.localhost", "/later", Reply::status_only(204));
  UpdaterSettings s = settings();
  s.endpoints.push_back(peer.url("/later", "b.localhost"));
  // Bounds the whole check and not a single read: bytes keep coming every 20 ms, so no wait
  // between them is ever long. The message repeats this number.
  s.check_time_limit = std::chrono::milliseconds(1500);
  auto result = Updater::create(s).value().check();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::unreachable);
  EXPECT_EQ(result.error().message(), "the update check took longer than 1500 ms");
  for (const auto& r : peer.requests()) EXPECT_NE(r.host, "b.localhost");
}

TEST_F(UpdaterTest, IsNotCreatedWithoutAReadableKeyOrAnHttpsEndpoint) {
  UpdaterSettings s = settings();
  s.public_key = "";
  EXPECT_EQ(Updater::create(s).error().kind(), UpdateError::Kind::bad_key);
  s = settings();
  // The scheme is compared as written, so capital letters do not count as https. Creation fails
  // because no endpoint of the list is usable; an http address beside an https one is accepted, as
  // the first test shows.
  s.endpoints = {"http://updates.localhost/x", "HTTPS://updates.localhost/x"};
  EXPECT_EQ(Updater::create(s).error().kind(), UpdateError::Kind::insecure_address);
}

// Follows a release all the way: download checks it and hands back a package, install unpacks that
// and points `current` at it, and the program is then started through the link. A second release
// goes through the same Updater to show the switch from one version to the next.
TEST_F(UpdaterTest, InstallsASignedPackageSwitchesCurrentAndTheNewProgramRuns) {
  const std::string bytes = signing::package_bytes(signing::program_entries(marker, "0.2.0"));
  Release release = serve("0.2.0", bytes, signing::signature_for_version(key, bytes, "0.2.0"), bytes.size());
  Updater u = updater();
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  auto package = u.download(release, [&](std::uint64_t length, std::optional<std::uint64_t> announced) {
    // The callback gets the length of each piece and not a running total, so a caller adds them up
    // itself. The second argument is the announced size, the same on each call.
    received += length;
    total = announced;
  });
  ASSERT_TRUE(package.ok()) << package.error().message();
  EXPECT_EQ(received, bytes.size());
  EXPECT_EQ(total, bytes.size());
  auto program = u.install(package.value());
  ASSERT_TRUE(program.ok()) << program.error().message();
  EXPECT_EQ(program.value(), prefix / "current" / "bin" / "varn");
  // The link's target is relative to the prefix, so it still holds if the whole folder is moved.
  EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/0.2.0"));
  EXPECT_EQ(read_file(prefix / "versions" / "0.2.0" / "share" / "readme.txt"), "VARN 0.2.0\n");
  // These are the names used while working: the download, the unpacked folder before it gets its
  // final name, and the new link before it replaces `current`. None may remain after a successful
  // install.
  EXPECT_FALSE(fs::exists(prefix / "varn-0.2.0.part"));
  EXPECT_FALSE(fs::exists(prefix / "versions" / ".staging-0.2.0"));
  EXPECT_FALSE(fs::exists(prefix / "current.new"));

  // The shell runs the program through `current`, so this also shows that the link resolves and
  // that the file kept its execute permission when unpacked.
  ASSERT_EQ(std::system(("'" + program.value().string() + "' restarted").c_str()), 0);
  EXPECT_EQ(read_file(marker), "0.2.0 restarted\n");

  // A later release takes over `current`; the earlier one stays where it is.
  const std::string next = signing::package_bytes(signing::program_entries(marker, "0.3.0"));
  // With no announced size the callback has no total to give, and the download is still accepted
  // on its signature.
  Release later = serve("0.3.0", next, signing::signature_for_version(key, next, "0.3.0"), std::nullopt);
  std::uint64_t later_received = 0;
  auto second = u.download(later, [&](std::uint64_t length, std::optional<std::uint64_t> announced) {
    later_received += length;
    EXPECT_FALSE(announced.has_value());
  });
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(later_received, next.size());
  ASSERT_TRUE(u.install(second.value()).ok());
  EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/0.3.0"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "versions" / "0.2.0" / "bin" / "varn"));
}

// Each row breaks one thing and keeps the rest valid, so the kind it expects names the check that
// has to catch it. All of them must fail in download, before there is a package that could be
// installed.
TEST_F(UpdaterTest, RefusesEveryPackageThatIsNotExactlyTheSignedAnnouncedNewerRelease) {
  const std::string good = signing::package_bytes(signing::program_entries(marker, "0.2.0"));
  const std::string good_signature = signing::signature_for_version(key, good, "0.2.0");
  std::string flipped = good;
  // The length is unchanged, so the size check passes and the signature has to catch the flipped
  // byte.
  flipped[good.size() / 2] ^= 1;
  SigningKey same_id{key.key_id};
  SigningKey other_id{"\x01\x01\x01\x01\x01\x01\x01\x01"};
  std::string tampered = good_signature;
  // The new version is newer than the running one, so an edited comment is not turned away for its
  // version; its own signature has to fail.
  tampered.replace(tampered.find("version:0.2.0"), 13, "version:0.2.1");
  Reply cut = Reply::text(good, "application/gzip");
  // The peer breaks off halfway through the body. This has to be reported as a failed download and
  // not as a wrong size or signature, with or without an announced size.
  cut.stop_after = good.size() / 2;

  struct Row {
    const char* what;
    std::string version;
    std::string bytes;
    std::string signature;
    std::optional<std::uint64_t> size;
    Reply reply;
    UpdateError::Kind kind;
  };
  // In the size rows the bytes and signature are good and just the announced number is off by one,
  // in either direction. "signed for another version" announces 0.3.0 for a package signed as
  // 0.2.0. In the last two rows signature and announcement agree, so only the comparison with the
  // running 0.1.0-alpha can refuse them.
  const Row rows[] = {
      {"a flipped byte", "0.2.0", flipped, good_signature, good.size(), {}, UpdateError::Kind::bad_signature},
      {"a foreign key under our key id",
       "0.2.0",
       good,
       signing::signature_for_version(same_id, good, "0.2.0"),
       good.size(),
       {},
       UpdateError::Kind::bad_signature},
      {"another key id",
       "0.2.0",
       good,
       signing::signature_for_version(other_id, good, "0.2.0"),
       good.size(),
       {},
       UpdateError::Kind::bad_signature},
      {"a tampered trusted comment", "0.2.0", good, tampered, good.size(), {}, UpdateError::Kind::bad_signature},
      {"a truncated download", "0.2.0", good, good_signature, good.size(), cut, UpdateError::Kind::download},
      {"a truncated download without a size", "0.2.0", good, good_signature, std::nullopt, cut,
       UpdateError::Kind::download},
      {"a size other than announced",
       "0.2.0",
       good,
       good_signature,
       good.size() + 1,
       {},
       UpdateError::Kind::wrong_size},
      {"a larger package than announced",
       "0.2.0",
       good,
       good_signature,
       good.size() - 1,
       {},
       UpdateError::Kind::wrong_size},
      {"signed for another version", "0.3.0", good, good_signature, good.size(), {}, UpdateError::Kind::wrong_version},
      {"an equal version",
       "0.1.0-alpha",
       good,
       signing::signature_for_version(key, good, "0.1.0-alpha"),
       good.size(),
       {},
       UpdateError::Kind::wrong_version},
      {"an older version",
       "0.0.1",
       good,
       signing::signature_for_version(key, good, "0.0.1"),
       good.size(),
       {},
       UpdateError::Kind::wrong_version},
  };
  // One Updater takes all the rows in turn, so a refusal must not leave anything behind in it or
  // on disk that changes the next result.
  Updater u = updater();
  for (const auto& row : rows) {
    Release release = serve(row.version, row.bytes, row.signature, row.size, row.reply);
    bool called = false;
    auto package = u.download(release, [&](std::uint64_t, std::optional<std::uint64_t>) { called = true; });
    ASSERT_FALSE(package.ok()) << row.what;
    EXPECT_EQ(package.error().kind(), row.kind) << row.what << ": " << package.error().message();
    expect_nothing_installed(row.what);
  }

  Release plain = serve("0.2.0", good, good_signature, good.size());
  // The address is changed after parsing, so download has to check the scheme itself and cannot
  // lean on the announcement having been read.
  plain.url = "http://files.localhost/varn-0.2.0.tar.gz";
  EXPECT_EQ(u.download(plain, {}).error().kind(), UpdateError::Kind::insecure_address);
  expect_nothing_installed("an http package address");
}

// The packages are properly signed and download accepts them, so the refusal has to come from
// install while it unpacks. A valid signature does not excuse a bad entry name or a link.
TEST_F(UpdaterTest, RefusesAPackageWithUnsafeEntriesAndLeavesTheInstalledProgramAlone) {
  struct Row {
    const char* what;
    std::vector<PackageEntry> extra;
  };
  // A single bad entry refuses the whole package. For the link, the data field is its target and
  // not file content.
  const Row rows[] = {
      {"an entry outside the folder", {{"../escaped", "x"}}},
      {"an absolute entry", {{"/tmp/escaped", "x"}}},
      {"a drive-relative entry", {{"C:escaped", "x"}}},
      {"a link", {{"bin/java", "/usr/bin/java", 0777, AE_IFLNK}}},
  };
  Updater u = updater();
  for (const auto& row : rows) {
    auto entries = signing::program_entries(marker, "0.2.0");
    // The extra entry comes last, after a complete and valid program, so install must also clear
    // away what it had already unpacked when it meets it.
    entries.insert(entries.end(), row.extra.begin(), row.extra.end());
    const std::string bytes = signing::package_bytes(entries);
    Release release = serve("0.2.0", bytes, signing::signature_for_version(key, bytes, "0.2.0"), bytes.size());
    auto package = u.download(release, {});
    ASSERT_TRUE(package.ok()) << row.what << ": " << package.error().message();
    auto installed = u.install(package.value());
    ASSERT_FALSE(installed.ok()) << row.what;
    EXPECT_EQ(installed.error().kind(), UpdateError::Kind::unsafe_package) << row.what;
    expect_nothing_installed(row.what);
    // From the prefix, "../escaped" would land here. From a deeper staging folder it would stay
    // under the prefix, where the walk in expect_nothing_installed finds it.
    EXPECT_FALSE(fs::exists(tmp / "escaped")) << row.what;
    EXPECT_FALSE(fs::exists("/tmp/escaped")) << row.what;
  }
  // The entries are all acceptable, but a package without bin/varn would leave `current` pointing
  // at a version that cannot be started, so it is refused before the switch.
  const std::string empty = signing::package_bytes({{"share/readme.txt", "no program"}});
  Release release = serve("0.2.0", empty, signing::signature_for_version(key, empty, "0.2.0"), empty.size());
  auto package = u.download(release, {});
  ASSERT_TRUE(package.ok());
  EXPECT_EQ(u.install(package.value()).error().message(), "the package holds no bin/varn");
  expect_nothing_installed("no program");
}

}  // namespace
}  // namespace varn::update
