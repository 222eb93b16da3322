/*
 * Runs the HTTPS client against a local Peer that each test loads with replies by path, then
 * checks the response or the kind of error. options_for gives settings that accept the peer's
 * certificate, and failure_of turns an expected throw into an ErrorKind that can be compared.
 * Errors surface at two points: get throws for what goes wrong up to the headers, and read throws
 * for what goes wrong in the body. Tests of a broken body therefore call get outside failure_of
 * and wrap only the read loop.
 */
#include "varn/http/client.hpp"
#include "varn/https_peer/peer.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace varn::http {
namespace {

using https_peer::Peer;
using https_peer::Reply;

Options options_for(const Peer& peer) {
  Options o;
  o.user_agent = "VARN/0.1.0";
  // Keeps proxy variables set on the machine that runs the tests from diverting requests away from
  // the peer.
  o.use_environment_proxy = false;
  // Without this file the handshake with the peer ends in ErrorKind::tls, as the certificate test
  // below shows.
  o.ca_file = peer.ca_file();
  // Generous: a busy machine can take seconds over a handshake; the stall test sets its own.
  o.read_timeout = std::chrono::seconds(15);
  return o;
}

// Catches only Error, so an exception of another type escapes and fails the test by itself. When
// nothing is thrown it records a failure and still returns a kind, so the calling test carries on.
ErrorKind failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return ErrorKind::other;
}

// Port 0 lets the system pick an unused port. The acceptor closes when the function returns, so
// nothing listens there and a connection attempt is refused.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(HttpGet, ReadsStatusHeadersAndBodyAndSendsTheUserAgent) {
  Peer peer;
  Reply reply = Reply::json(R"({"ok":true})");
  reply.headers.emplace_back("X-Extra", "one");
  peer.route("/doc?x=1", reply);
  Response r = get(peer.url("/doc?x=1"), options_for(peer));
  EXPECT_EQ(r.status(), 200);
  // The body {"ok":true} is 11 bytes long.
  EXPECT_EQ(r.header("content-length"), "11");
  // Sent as X-Extra and asked for as X-EXTRA: the lookup must ignore case.
  EXPECT_EQ(r.header("X-EXTRA"), "one");
  EXPECT_EQ(r.header("missing"), std::nullopt);
  EXPECT_EQ(r.read_text(100), R"({"ok":true})");
  auto requests = peer.requests();
  // An assertion that stops the test, because the next lines index the first element.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), "VARN/0.1.0");
}

TEST(HttpGet, FollowsFiveRedirectsAcrossHostsAndRefusesASixth) {
  Peer peer;
  // Each /rN points to /rN+1, odd N on b.localhost and even N on a.localhost, so each hop after
  // the first changes the host name.
  for (int i = 1; i <= 6; ++i) {
    peer.route("/r" + std::to_string(i),
               Reply::redirect(peer.url("/r" + std::to_string(i + 1), i % 2 ? "b.localhost" : "a.localhost")));
  }
  peer.route("/r7", Reply::text("arrived"));
  auto o = options_for(peer);
  Response five = get(peer.url("/r2"), o);  // r2 .. r6 redirect, r7 answers
  EXPECT_EQ(five.read_text(100), "arrived");
  // The response reports the address that finally answered. The last hop comes from /r6, which is
  // even, hence a.localhost.
  EXPECT_EQ(five.url(), peer.url("/r7", "a.localhost"));
  // Starting one step earlier makes r1 to r6 six redirects, one over the limit.
  EXPECT_EQ(failure_of([&] { get(peer.url("/r1"), o); }), ErrorKind::too_many_redirects);
}

TEST(HttpGet, RefusesPlainHttpAddressesAndRedirectsToThem) {
  Peer peer;
  peer.route("/to-http", Reply::redirect("http://localhost:" + std::to_string(peer.port()) + "/x"));
  auto o = options_for(peer);
  EXPECT_EQ(failure_of([&] { get(peer.url("/to-http"), o); }), ErrorKind::not_https);
  EXPECT_EQ(failure_of([&] { get("http://localhost:" + std::to_string(peer.port()) + "/x", o); }),
            ErrorKind::not_https);
  // Both refusals must come before anything is sent: the peer has seen no request for /x.
  EXPECT_EQ(peer.request_count("/x"), 0u);
}

TEST(HttpGet, TreatsStatusFourHundredAndAboveAsFailure) {
  Peer peer;
  peer.route("/gone", Reply::status_only(404));
  peer.route("/broken", Reply::status_only(500));
  peer.route("/fine", Reply::status_only(204));
  auto o = options_for(peer);
  // Written out instead of using failure_of because the status and the message are checked as well
  // as the kind.
  try {
    get(peer.url("/gone"), o);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::status);
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(std::string(e.what()), "http status 404 from " + peer.url("/gone"));
  }
  EXPECT_EQ(failure_of([&] { get(peer.url("/broken"), o); }), ErrorKind::status);
  EXPECT_EQ(get(peer.url("/fine"), o).status(), 204);
}

TEST(HttpGet, FailsTheRequestWhenTheCertificateIsNotTrustedOrNotForTheName) {
  Peer peer;
  peer.route("/x", Reply::text("x"));
  auto system_store = options_for(peer);
  // With no file of its own the client falls back to its default trust store, which does not know
  // the peer's authority.
  system_store.ca_file.reset();
  EXPECT_EQ(failure_of([&] { get(peer.url("/x"), system_store); }), ErrorKind::tls);
  // The authority is accepted here, but the certificate does not cover other.localhost, while the
  // redirect test relies on it covering a.localhost and b.localhost.
  EXPECT_EQ(failure_of([&] { get(peer.url("/x", "other.localhost"), options_for(peer)); }), ErrorKind::tls);
  // With nobody listening no handshake begins, so the kind must be connect and not tls.
  EXPECT_EQ(failure_of([&] { get("https://localhost:" + std::to_string(closed_port()) + "/x", options_for(peer)); }),
            ErrorKind::connect);
}

TEST(HttpGet, ReadsAChunkedBodyWithoutLength) {
  Peer peer;
  Reply reply = Reply::pattern(200'000);
  reply.framing = Reply::Framing::chunked;
  peer.route("/chunked", reply);
  Response r = get(peer.url("/chunked"), options_for(peer));
  EXPECT_EQ(r.header("content-length"), std::nullopt);
  std::vector<char> buffer(64 * 1024), expected(200'000), got;
  https_peer::fill_pattern(0, expected.data(), expected.size());
  // A read returns 0 only at the end of the body. With 200,000 bytes and a buffer of 65,536 this
  // takes at least four reads.
  while (std::size_t n = r.read(buffer)) {
    EXPECT_LE(n, buffer.size());
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_EQ(got, expected);
}

TEST(HttpGet, ReadsIntoBuffersSmallerThanWhatArrives) {
  Peer peer;
  Reply reply = Reply::pattern(100'000);
  // Pieces far larger than the 777-byte buffer: what does not fit in one read has to be kept for
  // the following ones, in order and without loss. The whole body needs at least 129 reads.
  reply.piece_size = 60'000;
  peer.route("/big", reply);
  Response r = get(peer.url("/big"), options_for(peer));
  std::vector<char> buffer(777), expected(100'000), got;
  https_peer::fill_pattern(0, expected.data(), expected.size());
  while (std::size_t n = r.read(buffer))
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  EXPECT_EQ(got, expected);
}

TEST(HttpGet, TimesOutWhenThePeerStallsBeforeOrDuringTheBody) {
  Peer peer;
  Reply silent = Reply::text("never");
  silent.stall_before_headers = true;
  peer.route("/silent", silent);
  Reply halfway = Reply::pattern(100'000);
  halfway.stop_after = 10'000;
  halfway.then = Reply::Then::stall;
  peer.route("/halfway", halfway);
  auto o = options_for(peer);
  // Short, because the test has to wait this time out twice.
  o.read_timeout = std::chrono::milliseconds(700);
  EXPECT_EQ(failure_of([&] { get(peer.url("/silent"), o); }), ErrorKind::timeout);

  // The headers do arrive here, so get succeeds and the time-out shows up only while reading.
  Response r = get(peer.url("/halfway"), o);
  std::vector<char> buffer(64 * 1024);
  std::size_t total = 0;
  ErrorKind kind = failure_of([&] {
    while (std::size_t n = r.read(buffer)) total += n;
  });
  EXPECT_EQ(kind, ErrorKind::timeout);
  // What came in before the stall is handed over before the error is raised. The count lives
  // outside the lambda so that it survives the throw.
  EXPECT_EQ(total, 10'000u);
}

TEST(HttpGet, ASlowButSteadyBodyIsNeverCutOff) {
  Peer peer;
  Reply slow = Reply::pattern(8 * 1024);
  slow.piece_size = 1024;
  slow.pace = std::chrono::milliseconds(150);  // 1.2 s in all, more than the read time-out
  peer.route("/slow", slow);
  Response r = get(peer.url("/slow"), options_for(peer));
  std::vector<char> buffer(64 * 1024);
  std::size_t total = 0;
  while (std::size_t n = r.read(buffer)) total += n;
  EXPECT_EQ(total, 8u * 1024);
}

// A server that trickles its answer never lets the read time-out pass; the total time-out ends
// the request all the same, wherever it has got to.
TEST(HttpGet, ATricklingAnswerEndsAtTheTotalTimeOut) {
  Peer peer;
  Reply trickle = Reply::pattern(1'000'000);
  trickle.piece_size = 1;
  // One byte every 20 ms would need 20,000 seconds for the whole body, while each gap stays far
  // below the 15-second read time-out. Only the total time-out can end this request.
  trickle.pace = std::chrono::milliseconds(20);
  peer.route("/trickle", trickle);
  Reply silent = Reply::text("never");
  silent.stall_before_headers = true;
  peer.route("/silent", silent);
  auto o = options_for(peer);
  o.total_timeout = std::chrono::milliseconds(1500);

  std::string message;
  std::size_t total = 0;
  ErrorKind kind = failure_of([&] {
    // Keeps the message, then throws again so that failure_of still sees the error and returns its
    // kind.
    try {
      Response r = get(peer.url("/trickle"), o);
      std::vector<char> buffer(64 * 1024);
      while (std::size_t n = r.read(buffer)) total += n;
    } catch (const Error& e) {
      message = e.what();
      throw;
    }
  });
  EXPECT_EQ(kind, ErrorKind::timeout);
  EXPECT_EQ(message, "no complete answer within 1500 ms");
  EXPECT_LT(total, 1'000'000u);
  // No headers arrive at all here, so the total time-out must also apply inside get. At 1.5
  // seconds it comes well before the read time-out.
  EXPECT_EQ(failure_of([&] { get(peer.url("/silent"), o); }), ErrorKind::timeout);
}

TEST(HttpGet, ReportsABodyCutShortAsAReadFailure) {
  // The two framings reveal the cut differently: with a length, fewer bytes arrive than were
  // announced; with chunks, the closing chunk is missing.
  for (auto framing : {Reply::Framing::length, Reply::Framing::chunked}) {
    Peer peer;
    Reply cut = Reply::pattern(100'000);
    cut.framing = framing;
    cut.stop_after = 50'000;
    peer.route("/cut", cut);
    Response r = get(peer.url("/cut"), options_for(peer));
    std::vector<char> buffer(64 * 1024);
    EXPECT_EQ(failure_of([&] {
                while (r.read(buffer)) {
                }
              }),
              ErrorKind::read);
  }
}

TEST(HttpGetText, AcceptsExactlyTheLimitAndRefusesOneByteMoreOrBrokenUtf8) {
  Peer peer;
  peer.route("/at", Reply::text(std::string(1000, 'a')));
  peer.route("/over", Reply::text(std::string(1001, 'a')));
  // The byte FF cannot occur in UTF-8. The body is only four bytes, so the size limit plays no
  // part in this refusal.
  peer.route("/binary", Reply::text("ok \xFF"));
  peer.route("/empty", Reply::text(""));
  auto o = options_for(peer);
  EXPECT_EQ(get_text(peer.url("/at"), o, 1000).size(), 1000u);
  EXPECT_EQ(failure_of([&] { get_text(peer.url("/over"), o, 1000); }), ErrorKind::too_large);
  EXPECT_EQ(failure_of([&] { get_text(peer.url("/binary"), o, 1000); }), ErrorKind::not_text);
  EXPECT_EQ(get_text(peer.url("/empty"), o, 1000), "");
}

TEST(HttpProxy, ADirectRequestIgnoresTheEnvironmentsProxy) {
  Peer peer;
  peer.route("/x", Reply::text("direct"));
  // The proxy address leads to a closed port, so a request that uses the proxy fails to connect
  // and one that ignores it succeeds.
  std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  setenv("https_proxy", proxy.c_str(), 1);
  setenv("HTTPS_PROXY", proxy.c_str(), 1);
  // An exception list inherited from the machine could exempt localhost and let the second request
  // bypass the proxy.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto direct = options_for(peer);
  EXPECT_EQ(get_text(peer.url("/x"), direct, 100), "direct");
  auto via_environment = direct;
  via_environment.use_environment_proxy = true;
  EXPECT_EQ(failure_of([&] { get_text(peer.url("/x"), via_environment, 100); }), ErrorKind::connect);
  // The environment belongs to the whole process, so the variables are removed before other tests
  // run.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  // Only the direct request reached the peer.
  EXPECT_EQ(peer.request_count("/x"), 1u);
}

// Linux lists each file mapped into the process in this table, loaded shared libraries included.
// The search text also matches names with a version after .so. If the table cannot be opened the
// answer is false.
bool https_library_loaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/libcurl.so") != std::string::npos) return true;
  return false;
}

// In a process of its own: the death test's child runs this binary afresh for this one test,
// where any request made before it in the same process would have loaded the library.
TEST(HttpsLibrary, IsLoadedByTheFirstRequestAndNotWithTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if the library was absent at the start, the request failed to
  // connect, and the library was present afterwards. A refused connection is enough, so no peer is
  // needed.
  EXPECT_EXIT(
      {
        const bool at_start = https_library_loaded();
        Options o;
        o.use_environment_proxy = false;
        const ErrorKind refused = failure_of(
            [&] { get("https://127.0.0.1:" + std::to_string(closed_port()) + "/", o); });
        std::exit(!at_start && refused == ErrorKind::connect && https_library_loaded() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varn::http
