/*
 * Checks that stream_to_file copies a response body to disk, hashes it on the way, reports
 * progress and names the stage at which it failed. Each test serves bodies from a Peer, opens a
 * Response with get and passes it on together with a path in a temporary folder. The tests then
 * compare the returned size and digest with the file that is left behind.
 */
#include "varn/http/download.hpp"
#include "varn/https_peer/peer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "varn/test_support/temp_folder.hpp"

namespace varn::http {
namespace {

using https_peer::Peer;
using https_peer::Reply;
namespace fs = std::filesystem;

using Dir = varn::test_support::TempFolder;

Options options_for(const Peer& peer) {
  Options o;
  o.use_environment_proxy = false;
  o.ca_file = peer.ca_file();
  // Generous: a busy machine can take seconds over a handshake.
  o.read_timeout = std::chrono::seconds(15);
  return o;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StreamToFile, WritesAndHashesEveryByteWithProgressPerChunk) {
  Peer peer;
  Reply chunked = Reply::pattern(300'000);
  chunked.framing = Reply::Framing::chunked;
  peer.route("/chunked", chunked);
  peer.route("/text", Reply::text("abc"));
  Dir dir;
  // The leftover is longer than the 300,000 bytes to come, so a file that was not emptied would
  // show in the size check.
  std::ofstream(dir.path() / "out") << std::string(500'000, 'x');  // a leftover is emptied first

  Response r = get(peer.url("/chunked"), options_for(peer));
  EXPECT_EQ(total_length(r, 7), 7u);  // no length header: the fallback
  std::vector<std::uint64_t> calls;
  Downloaded d = stream_to_file(
      r, dir.path() / "out", DigestKind::sha256, [&](std::uint64_t n) { calls.push_back(n); }, true, std::nullopt);
  EXPECT_EQ(d.bytes, 300'000u);
  EXPECT_EQ(d.digest, https_peer::pattern_sha256_hex(300'000));
  EXPECT_EQ(fs::file_size(dir.path() / "out"), 300'000u);
  // Stops the test here, since calling back on an empty vector is undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), 300'000u);
  // Progress values are running totals, so each is compared with the one before it, and the first
  // with 0.
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_LE(calls[i] - (i ? calls[i - 1] : 0), kDownloadChunkBytes);

  Response t = get(peer.url("/text"), options_for(peer));
  EXPECT_EQ(total_length(t, 7), 3u);
  // The announced length of 3 matches the body exactly and is accepted. An empty progress callback
  // is allowed.
  Downloaded sha1 = stream_to_file(t, dir.path() / "abc", DigestKind::sha1, {}, false, 3);
  EXPECT_EQ(sha1.digest, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(slurp(dir.path() / "abc"), "abc");
}

TEST(StreamToFile, NamesTheStageThatFailedAndLeavesTheFile) {
  Peer peer;
  Reply cut = Reply::pattern(100'000);
  cut.stop_after = 40'000;
  peer.route("/cut", cut);
  peer.route("/full", Reply::pattern(100'000));
  Reply chunked = Reply::pattern(100'000);
  chunked.framing = Reply::Framing::chunked;
  peer.route("/chunked", chunked);
  Dir dir;
  // Each row pairs a reply and a target path with the stage expected to fail. The last row
  // announces 99,999 bytes for a body of 100,000, one too few.
  struct Case {
    std::string target;
    fs::path file;
    DownloadError::Stage stage;
    std::optional<std::uint64_t> announced;
  } cases[] = {
      {"/cut", dir.path() / "cut", DownloadError::Stage::read, std::nullopt},
      {"/full", dir.path() / "full", DownloadError::Stage::write, std::nullopt},
      {"/full", dir.path() / "missing" / "file", DownloadError::Stage::create, std::nullopt},
      {"/chunked", dir.path() / "long", DownloadError::Stage::too_long, 99'999},
  };
  // Linux lets /dev/full be opened but fails each write with "no space left", which gives a write
  // error and not a create error.
  fs::create_symlink("/dev/full", dir.path() / "full");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = get(peer.url(c.target), options_for(peer));
    try {
      stream_to_file(r, c.file, DigestKind::sha256, {}, true, c.announced);
      ADD_FAILURE();
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.stage(), c.stage) << e.what();
    }
  }
  // The 40,000 bytes received before the cut stay on disk; removing them is left to the caller.
  EXPECT_EQ(fs::file_size(dir.path() / "cut"), 40'000u);
  EXPECT_LE(fs::file_size(dir.path() / "long"), 99'999u) << "nothing beyond the announced length is written";
}

}  // namespace
}  // namespace varn::http
