/*
 * Runs download_verified against a local HTTPS peer, with a temporary folder for each scenario,
 * and checks the returned path, the files left behind and the kind of error. The peer's replies
 * set the framing, redirects and broken transfers, while download_of supplies the published
 * metadata that the reply should match or contradict. Progress calls are recorded where their
 * order or total matters. The file system cases rely on Linux error texts and on /dev/full.
 */
#include "support.hpp"

#include "varn/provision/download.hpp"

#include <algorithm>

namespace varn::provision {
namespace {

using https_peer::Peer;
using https_peer::Reply;
using testing::error_of;
using testing::services_for;
using testing::slurp;
using testing::TempDir;

namespace fs = std::filesystem;

// One progress report, recorded so that the sequence can be checked after the download has
// returned.
struct Call {
  std::uint64_t done;
  std::optional<std::uint64_t> total;
};

// A description with a SHA-256 digest and a fixed plain name. Tests overwrite single fields for
// other cases; without a size, only the response can supply a total.
ServerDownload download_of(const std::string& url, std::string sha256, std::optional<std::uint64_t> size = {}) {
  ServerDownload d;
  d.url = url;
  d.file_name = "server.jar";
  d.checksum = Checksum{Checksum::Kind::Sha256, std::move(sha256)};
  d.size = size;
  d.minecraft_version = "1.21.4";
  d.source = ServerSource::Paper;
  return d;
}

// The first n bytes of the peer's pattern, for comparing with a file downloaded from
// Reply::pattern(n).
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  https_peer::fill_pattern(0, s.data(), n);
  return s;
}

TEST(DownloadVerified, StreamsIntoThePartFileReportsEachChunkAndRenamesWhenTheDigestMatches) {
  Peer peer;
  peer.route("/jar", Reply::pattern(150'000));
  TempDir tmp;
  std::vector<Call> calls;
  // Neither level exists yet, so the download has to create the parents too.
  fs::path folder = tmp / "new" / "server";
  // The published size of 1 is deliberately wrong: it must neither appear as the total nor stop
  // the transfer.
  fs::path jar = download_verified(services_for(peer),
                                   download_of(peer.url("/jar"), https_peer::pattern_sha256_hex(150'000), 1), folder,
                                   [&](std::uint64_t d, std::optional<std::uint64_t> t) {
                                     calls.push_back({d, t});
                                     // Checked during the transfer, the only time when the part
                                     // file exists and the jar must not.
                                     EXPECT_TRUE(fs::exists(folder / "server.jar.part"));
                                     EXPECT_FALSE(fs::exists(folder / "server.jar"));
                                   });
  EXPECT_EQ(jar, folder / "server.jar");
  EXPECT_EQ(slurp(jar), pattern(150'000));
  EXPECT_FALSE(fs::exists(folder / "server.jar.part"));
  // 150,000 bytes need at least three chunks of 65,536, since two hold only 131,072.
  ASSERT_GE(calls.size(), 3u);  // chunks of at most 64 KiB
  std::uint64_t previous = 0;
  for (const auto& c : calls) {
    // The count is cumulative and strictly rising, so each report stands for at least one new
    // byte.
    EXPECT_GT(c.done, previous);
    EXPECT_LE(c.done - previous, kChunkBytes);
    EXPECT_EQ(c.total, 150'000u);  // Content-Length wins over the published size
    previous = c.done;
  }
  EXPECT_EQ(calls.back().done, 150'000u);
}

TEST(DownloadVerified, TakesTheTotalFromTheLengthHeaderElseThePublishedSize) {
  // A chunked reply carries no length, so the published size is used, or nothing if that is absent
  // too. With a length header, the 5000 announced there beats the published 123.
  struct Case {
    Reply::Framing framing;
    std::optional<std::uint64_t> published;
    std::optional<std::uint64_t> total;
  } cases[] = {
      {Reply::Framing::chunked, std::nullopt, std::nullopt},
      {Reply::Framing::chunked, 5000, 5000},
      {Reply::Framing::length, 123, 5000},
  };
  for (const auto& c : cases) {
    Peer peer;
    Reply reply = Reply::pattern(5000);
    reply.framing = c.framing;
    peer.route("/jar", reply);
    TempDir tmp;
    std::vector<Call> calls;
    download_verified(services_for(peer),
                      download_of(peer.url("/jar"), https_peer::pattern_sha256_hex(5000), c.published), tmp.path(),
                      [&](std::uint64_t d, std::optional<std::uint64_t> t) {
                        calls.push_back({d, t});
                      });
    // Without a single report, the loop below would pass without checking anything.
    ASSERT_FALSE(calls.empty());
    for (const auto& call : calls) EXPECT_EQ(call.total, c.total);
  }
}

TEST(DownloadVerified, ComparesThePublishedDigestAfterLowerCasingItOnly) {
  const std::string body = "jar bytes";
  // The peer's digest is turned to upper case, so the download succeeds only if the published text
  // is lowered before comparing.
  std::string upper = https_peer::sha256_hex(body);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Peer peer;
  peer.route("/jar", Reply::text(body));
  {
    TempDir tmp;
    EXPECT_EQ(slurp(download_verified(services_for(peer), download_of(peer.url("/jar"), upper), tmp.path(), {})), body);
  }
  {
    TempDir tmp;
    ServerDownload sha1 = download_of(peer.url("/jar"), https_peer::sha1_hex(body));
    // With the kind left at SHA-256, the body would be hashed with the wrong algorithm and the
    // digest could not match.
    sha1.checksum.kind = Checksum::Kind::Sha1;
    EXPECT_EQ(slurp(download_verified(services_for(peer), sha1, tmp.path(), {})), body);
  }
  // The first value is the right digest with a trailing space, which shows that nothing is
  // trimmed. The second is a well-formed digest of other content.
  for (std::string published : {upper + " ", https_peer::sha256_hex("other"), std::string("")}) {
    TempDir tmp;
    ProvisionError e = error_of(
        [&] { download_verified(services_for(peer), download_of(peer.url("/jar"), published), tmp.path(), {}); });
    // The message quotes the published text as compared, that is lowered but with its space
    // intact.
    std::string lowered = published;
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(e.kind(), ProvisionError::Kind::ChecksumMismatch);
    EXPECT_EQ(e.message(), "the downloaded file did not match its published checksum (expected " + lowered + ", got " +
                               https_peer::sha256_hex(body) + ")");
    EXPECT_FALSE(fs::exists(tmp / "server.jar"));
    // A mismatch is the failure that removes the part file; a broken transfer keeps it.
    EXPECT_FALSE(fs::exists(tmp / "server.jar.part"));
  }
}

TEST(DownloadVerified, AnEmptyBodyReportsNoProgressAndNeedsTheDigestOfNothing) {
  Peer peer;
  peer.route("/empty", Reply::text(""));
  TempDir tmp;
  int calls = 0;
  // Shared by both downloads below, so the final zero covers the accepted and the refused one.
  auto count = [&](std::uint64_t, std::optional<std::uint64_t>) { ++calls; };
  fs::path jar = download_verified(services_for(peer), download_of(peer.url("/empty"), https_peer::sha256_hex("")),
                                   tmp.path(), count);
  EXPECT_EQ(fs::file_size(jar), 0u);
  // The refused download reuses this folder, so the first jar is taken away before it.
  fs::remove(jar);
  ProvisionError e = error_of([&] {
    download_verified(services_for(peer), download_of(peer.url("/empty"), https_peer::sha256_hex("x")), tmp.path(),
                      count);
  });
  EXPECT_EQ(e.kind(), ProvisionError::Kind::ChecksumMismatch);
  EXPECT_EQ(calls, 0);
}

TEST(DownloadVerified, OverwritesALeftoverPartFile) {
  Peer peer;
  peer.route("/jar", Reply::text("short"));
  TempDir tmp;
  // The leftover is far longer than the five-byte body. If the part file were not truncated, its
  // tail would survive and the jar would not read "short".
  testing::write_text(tmp / "server.jar.part", std::string(100'000, 'o'));
  // The rename also has to replace a jar that already holds the final name.
  testing::write_text(tmp / "server.jar", "an older jar");
  fs::path jar = download_verified(services_for(peer), download_of(peer.url("/jar"), https_peer::sha256_hex("short")),
                                   tmp.path(), {});
  EXPECT_EQ(slurp(jar), "short");
}

TEST(DownloadVerified, FollowsRedirectsToOtherHostsButNotASixthOrOneToHttp) {
  Peer peer;
  // Builds the chain r1 to r7. Starting at r2 takes five redirects, the most client_options
  // allows; starting at r1 takes six.
  for (int i = 1; i <= 6; ++i) {
    peer.route("/r" + std::to_string(i), Reply::redirect(peer.url("/r" + std::to_string(i + 1), "files.localhost")));
  }
  peer.route("/r7", Reply::text("redirected"));
  peer.route("/plain", Reply::redirect("http://files.localhost:" + std::to_string(peer.port()) + "/r7"));
  auto digest = https_peer::sha256_hex("redirected");
  TempDir tmp;
  EXPECT_EQ(slurp(download_verified(services_for(peer), download_of(peer.url("/r2"), digest), tmp.path(), {})),
            "redirected");
  std::string plain_jar = "http://files.localhost:" + std::to_string(peer.port()) + "/r7";
  // One redirect too many, a redirect from https to http, and an http address given directly: each
  // is refused as Unreachable, and the message names the starting address, not the hop that
  // failed.
  for (std::string start : {peer.url("/r1"), peer.url("/plain"), plain_jar}) {
    TempDir other;
    ProvisionError e = error_of(
        [&] { download_verified(services_for(peer), download_of(start, digest), other.path(), {}); });
    EXPECT_EQ(e.kind(), ProvisionError::Kind::Unreachable);
    EXPECT_EQ(e.message(), "could not reach " + start);
    // http::get throws before the part file is opened, so nothing is left in the folder.
    EXPECT_TRUE(fs::is_empty(other.path()));
  }
}

TEST(DownloadVerified, RefusesUnusableFileNamesBeforeAnyRequest) {
  Peer peer;
  peer.route("/jar", Reply::text("x"));
  // Covers the empty name, the two dot names, both separators, a drive-like colon and an absolute
  // path. The backslash and the colon are refused on every platform, though Linux would allow them
  // in a name.
  for (std::string name : {"", ".", "..", "a/b.jar", "..\\b.jar", "c:b.jar", "/abs.jar"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    ServerDownload d = download_of(peer.url("/jar"), https_peer::sha256_hex("x"));
    d.file_name = name;
    ProvisionError e = error_of([&] { download_verified(services_for(peer), d, tmp.path(), {}); });
    EXPECT_EQ(e.kind(), ProvisionError::Kind::UnexpectedResponse);
    EXPECT_EQ(e.url(), peer.url("/jar"));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
  // Counted over the whole loop: had a single name got past the check, its request would show
  // here.
  EXPECT_EQ(peer.requests().size(), 0u);
}

TEST(DownloadVerified, ABrokenTransferFailsAsIoAndLeavesThePartFile) {
  Reply cut = Reply::pattern(200'000);
  // The reply announces 200,000 bytes but ends after 70,000. The second variant stalls at the same
  // point, and both must end in the same error.
  cut.stop_after = 70'000;
  Reply stall = cut;
  stall.then = Reply::Then::stall;
  for (const Reply& reply : {cut, stall}) {
    Peer peer;
    peer.route("/jar", reply);
    TempDir tmp;
    ProvisionError e = error_of([&] {
      download_verified(services_for(peer), download_of(peer.url("/jar"), https_peer::pattern_sha256_hex(200'000)),
                        tmp.path(), {});
    });
    EXPECT_EQ(e.kind(), ProvisionError::Kind::Io);
    // 70,000 is one full chunk of 65,536 and 4,464 more, so bytes that arrived before the break
    // are written even when they do not fill a chunk.
    EXPECT_EQ(fs::file_size(tmp / "server.jar.part"), 70'000u);
    EXPECT_FALSE(fs::exists(tmp / "server.jar"));
  }
}

TEST(DownloadVerified, ABodyLongerThanThePublishedSizeStopsThereAsAnUnexpectedResponse) {
  Peer peer;
  Reply endless = Reply::pattern(400'000);
  endless.framing = Reply::Framing::chunked;  // no length header: only the published size bounds it
  peer.route("/jar", endless);
  TempDir tmp;
  std::uint64_t most = 0;
  ProvisionError e = error_of([&] {
    // The digest belongs to the first 100,000 bytes of the pattern. Cutting the body there and
    // accepting it would therefore pass the digest check, so the excess itself has to be the
    // error.
    download_verified(services_for(peer),
                      download_of(peer.url("/jar"), https_peer::pattern_sha256_hex(100'000), 100'000), tmp.path(),
                      [&](std::uint64_t done, std::optional<std::uint64_t>) { most = std::max(most, done); });
  });
  EXPECT_EQ(e.kind(), ProvisionError::Kind::UnexpectedResponse) << e.message();
  // The wording comes from the HTTP client's DownloadError and reaches the message as its detail.
  EXPECT_NE(e.message().find("longer than the 100000 bytes announced"), std::string::npos) << e.message();
  // Progress must not report more than the announced total, not even for the chunk that crosses
  // it.
  EXPECT_LE(most, 100'000u);
  EXPECT_FALSE(fs::exists(tmp / "server.jar"));
}

TEST(DownloadVerified, ReportsFileSystemFailuresAsIo) {
  Peer peer;
  peer.route("/jar", Reply::pattern(1000));
  auto services = services_for(peer);
  auto d = download_of(peer.url("/jar"), https_peer::pattern_sha256_hex(1000));
  {
    TempDir tmp;  // the folder cannot be made under a file
    testing::write_text(tmp / "file", "x");
    ProvisionError e = error_of([&] { download_verified(services, d, tmp / "file" / "server", {}); });
    EXPECT_EQ(e.kind(), ProvisionError::Kind::Io);
    // Error 20 is ENOTDIR on Linux: a regular file stands where the path needs a folder. This
    // fails in create_directories, before any request.
    EXPECT_EQ(e.message(), "Not a directory (os error 20)");
  }
  {
    TempDir tmp;  // the part file cannot be created
    // A folder under the part file's name cannot be opened for writing, which Linux reports as
    // EISDIR, error 21.
    fs::create_directory(tmp / "server.jar.part");
    ProvisionError e = error_of([&] { download_verified(services, d, tmp.path(), {}); });
    EXPECT_EQ(e.kind(), ProvisionError::Kind::Io);
    EXPECT_EQ(e.message(), "Is a directory (os error 21)");
  }
  {
    TempDir tmp;  // writing fails: the disk is full
    // Linux lets /dev/full be opened but fails each write to it with ENOSPC, so the symlink gives
    // a full disk without filling one.
    fs::create_symlink("/dev/full", tmp / "server.jar.part");
    ProvisionError e = error_of([&] { download_verified(services, d, tmp.path(), {}); });
    EXPECT_EQ(e.kind(), ProvisionError::Kind::Io);
    EXPECT_EQ(e.message(), "No space left on device (os error 28)");
    ASSERT_TRUE(e.io_error());
    EXPECT_EQ(e.io_error()->kind(), platform::IoErrorKind::storage_full);
  }
  {
    TempDir tmp;  // the rename fails: a folder holds the jar's name
    // A file cannot be renamed over a folder, so the transfer and the digest check succeed and
    // only the last step fails.
    fs::create_directories(tmp / "server.jar" / "inside");
    ProvisionError e = error_of([&] { download_verified(services, d, tmp.path(), {}); });
    EXPECT_EQ(e.kind(), ProvisionError::Kind::Io);
    // The part file stays because only a digest mismatch removes it.
    EXPECT_EQ(slurp(tmp / "server.jar.part"), pattern(1000));  // complete and verified
  }
}

}  // namespace
}  // namespace varn::provision
