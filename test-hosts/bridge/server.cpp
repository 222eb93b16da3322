/*
 * Accepts loopback connections and gives each a detached thread that reads one request head, then
 * either answers once and ends or turns into a WebSocket. Incoming frames are assembled into
 * messages and handed to the callback on that connection's thread, while outgoing text goes from
 * broadcast() into per-peer queues drained by writer threads. The peer set and the connection set
 * have separate locks, and each peer guards its queue with its own. start() must run before port()
 * means anything, and destruction waits until the connection set is empty.
 */
#include "server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "varn/log/log.hpp"
#include "websocket.hpp"

namespace varn::bridge {

namespace {

// Tested before each read, so a head may still grow by one 4096-byte chunk beyond this: 20480
// bytes at most.
constexpr std::size_t kMaxHead = 16 * 1024;
// Bounds both a single frame and the message put together from several fragments.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
// The most a peer may fall behind, in frames not yet written to it (one larger frame still goes).
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
constexpr const char* kTarget = "varn_bridge";
constexpr auto kAcceptRetry = std::chrono::milliseconds(250);

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be as plain char.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result points into the argument's storage, so that must outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Bad Request";
  }
}

// With head_only the body is left out but Content-Length still gives its full size, as a HEAD
// answer should.
std::string response(int status, std::string_view content_type, std::string_view body,
                     const std::optional<std::string>& policy, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
  out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  if (policy) out += "Content-Security-Policy: " + *policy + "\r\n";
  out += "\r\n";
  if (!head_only) out.append(body);
  return out;
}

// Takes the first match and does no percent-decoding: "/ws?a=1&token=ab" with key "token" gives
// "ab". A missing key and an empty value both come back empty.
std::string query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return std::string(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

// Stored names are already lower case from parsing, so only the wanted name is converted. If a
// header is repeated, the first one counts.
std::string HttpRequest::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [key, value] : headers)
    if (key == wanted) return value;
  return {};
}

// Expects the line break of the last header to be included. For "GET / HTTP/1.1\r\nHost: a\r\n"
// the loop stores host, then finds an empty remainder and stops.
std::optional<HttpRequest> parse_request_head(std::string_view head) {
  HttpRequest request;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  // The first and last space delimit the target, so a line with a single space, where both are the
  // same, is refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0 || request.target.empty() || request.target[0] != '/')
    return std::nullopt;
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view header = head.substr(0, line_end);
    if (header.empty()) break;
    auto colon = header.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    request.headers.emplace_back(lower(trim(header.substr(0, colon))), std::string(trim(header.substr(colon + 1))));
  }
  return request;
}

bool same_secret(std::string_view a, std::string_view b) {
  // A length difference has to count by itself: the shorter text is padded with zeros below, so a
  // longer one ending in zero bytes would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// One WebSocket. Frames go out through its own bounded queue and writer thread, so a peer that
// stops reading holds up nobody else; one that falls a whole queue behind is disconnected.
struct Server::Peer {
  std::shared_ptr<asio::ip::tcp::socket> socket;
  // Guards the queue, its byte count and both flags.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;  // whole frames, oldest first
  // Includes the frame the writer is sending, although that one has already left the queue.
  std::size_t queued_bytes = 0;
  bool open = true;
  bool finishing = false;  // no more frames come: the writer ends once the queue is out
  std::thread writer;

  // Never waits.
  void send(Opcode opcode, std::string_view payload) {
    // Built before locking, so copying a large payload does not hold up the writer.
    std::string frame = server_frame(opcode, payload);
    std::lock_guard lock(mutex);
    if (!open || finishing) return;
    // An empty queue admits a frame of any size. Otherwise, with 60 MiB counted and a frame
    // waiting, another of 5 MiB would make 65 and ends the connection.
    if (!queue.empty() && queued_bytes + frame.size() > kMaxQueuedBytes) {
      log::warn(kTarget, "disconnecting a websocket that stopped reading", {{"queued", std::to_string(queued_bytes)}});
      disconnect_locked();
      return;
    }
    queued_bytes += frame.size();
    queue.push_back(std::move(frame));
    changed.notify_one();
  }

  // The thread uses this object through a bare pointer, so finish() must have joined it before the
  // peer is destroyed.
  void start_writer() {
    writer = std::thread([this] { write_queue(); });
  }

  // What is queued still goes out; then the connection ends. Returns once the writer has.
  void finish() {
    {
      std::lock_guard lock(mutex);
      finishing = true;
      changed.notify_one();
    }
    // Joined after the lock is released, since the writer needs the mutex to drain the queue.
    writer.join();
  }

 private:
  void write_queue() {
    for (;;) {
      std::string frame;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !open || finishing || !queue.empty(); });
        if (!open) return;
        // Still open with nothing queued means finishing was set: the last frame is out.
        if (queue.empty()) {
          disconnect_locked();
          return;
        }
        frame = std::move(queue.front());
        queue.pop_front();
      }
      asio::error_code error;
      // Written without the lock, so send() can go on queueing while a slow peer blocks here.
      asio::write(*socket, asio::buffer(frame), error);
      std::lock_guard lock(mutex);
      // This check must precede the subtraction: disconnecting reset the count to zero, and
      // subtracting from that would wrap around.
      if (!open) return;  // disconnected meanwhile: the queue is gone already
      queued_bytes -= frame.size();
      if (error) {
        disconnect_locked();
        return;
      }
    }
  }

  // Both directions end: a write or read blocked on the socket returns.
  void disconnect_locked() {
    open = false;
    queue.clear();
    queued_bytes = 0;
    ::shutdown(socket->native_handle(), SHUT_RDWR);
    changed.notify_one();
  }
};

Server::Server(shell::AssetTable assets, std::string policy, std::string token, MessageHandler on_message)
    : assets_(assets), policy_(std::move(policy)), token_(std::move(token)), on_message_(std::move(on_message)) {}

Server::~Server() {
  // A thread blocked in accept() or read() returns once its socket is shut down, not when it
  // is closed.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // Joined first, so no connection can be added after the loop below has shut down the existing
  // ones.
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::unique_lock lock(connections_mutex_);
    for (auto* socket : connections_) ::shutdown(socket->native_handle(), SHUT_RDWR);
    // Waiting releases the mutex, which the connection threads need to remove themselves.
    connection_ended_.wait(lock, [&] { return connections_.empty(); });
  }
  asio::error_code ignored;
  acceptor_.close(ignored);
}

void Server::start() {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Port 0 let the system choose, so the real number is read back before any connection thread
  // compares Host with it.
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] { accept_loop(); });
}

void Server::accept_loop() {
  for (;;) {
    auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
    asio::error_code error;
    acceptor_.accept(*socket, error);
    if (error == asio::error::invalid_argument || error == asio::error::bad_descriptor) return;  // shut down
    if (error) {
      // Out of descriptors, say: the connection stays in the backlog until one of ours ends (or
      // a moment has passed, for descriptors freed elsewhere), rather than a retry at once that
      // would spin on the same failure.
      std::unique_lock lock(connections_mutex_);
      // There is no predicate because an early wake-up merely means one more attempt to accept.
      connection_ended_.wait_for(lock, kAcceptRetry);
      continue;
    }
    std::lock_guard lock(connections_mutex_);
    // The bare pointer stays valid while listed: the serving thread owns the socket and removes
    // the entry before letting go of it.
    connections_.insert(socket.get());
    std::thread([this, socket] { serve_connection(socket); }).detach();
  }
}

void Server::serve_connection(std::shared_ptr<asio::ip::tcp::socket> socket) {
  serve(socket);
  std::lock_guard lock(connections_mutex_);
  connections_.erase(socket.get());
  // Notified under the lock, so the destructor cannot leave its wait and destroy the condition
  // variable during this call. It also wakes an accept loop waiting to retry.
  connection_ended_.notify_all();
}

void Server::broadcast(std::string_view text) {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(peers_mutex_);
    // The copied pointers keep peers alive without holding the set's lock during the sends. One
    // that finishes meanwhile just drops the text.
    peers.assign(peers_.begin(), peers_.end());
  }
  for (const auto& peer : peers) peer->send(Opcode::text, text);
}

void Server::serve(std::shared_ptr<asio::ip::tcp::socket> socket) {
  std::string buffer;
  std::size_t head_end = std::string::npos;
  char chunk[4096];
  asio::error_code error;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead) return;
    std::size_t n = socket->read_some(asio::buffer(chunk), error);
    if (error) return;
    buffer.append(chunk, n);
  }
  // The extra 2 keeps the last header's line break, which the parser relies on. Bytes after the
  // blank line stay in the buffer.
  auto request = parse_request_head(std::string_view(buffer).substr(0, head_end + 2));
  auto reply = [&](int status, std::string_view body) {
    asio::write(*socket, asio::buffer(response(status, "text/plain; charset=utf-8", body, std::nullopt, false)), error);
  };
  if (!request) return reply(400, "bad request");

  // Only this server's own origin: a page elsewhere on the machine must not drive it.
  const std::string own_host = "127.0.0.1:" + std::to_string(port_);
  // Compared exactly, so "localhost" with the right port is refused too.
  if (request->header("host") != own_host) return reply(403, "wrong host");
  if (request->method != "GET" && request->method != "HEAD") return reply(405, "only GET");

  std::string target = request->target;
  std::string path = target.substr(0, target.find_first_of("?#"));

  if (path == "/ws") {
    if (lower(request->header("upgrade")) != "websocket" || request->header("sec-websocket-key").empty())
      return reply(400, "not a websocket request");
    if (request->header("origin") != "http://" + own_host) return reply(403, "wrong origin");
    if (!same_secret(query_value(target, "token"), token_)) return reply(403, "wrong token");
    std::string accept =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocket_accept(request->header("sec-websocket-key")) + "\r\n\r\n";
    // Sent before the peer is listed, so no broadcast frame can get ahead of the handshake.
    asio::write(*socket, asio::buffer(accept), error);
    if (error) return;
    auto peer = std::make_shared<Peer>();
    peer->socket = socket;
    peer->start_writer();
    {
      std::lock_guard lock(peers_mutex_);
      peers_.insert(peer);
    }
    // A client may send frames right behind its request, and those bytes were already read with
    // the head.
    serve_websocket(peer, buffer.substr(head_end + 4));
    {
      std::lock_guard lock(peers_mutex_);
      peers_.erase(peer);
    }
    // Comes after removal from the set, and lets a queued close frame go out before the socket is
    // released.
    peer->finish();
    return;
  }

  auto served = shell::serve_asset(assets_, policy_, path);
  asio::write(*socket,
              asio::buffer(response(served.status, served.content_type, served.body, served.content_security_policy,
                                    request->method == "HEAD")),
              error);
}

// Returning from here ends the connection, whatever the reason.
void Server::serve_websocket(const std::shared_ptr<Peer>& peer, std::string buffered) {
  std::string message;
  char chunk[16384];
  for (;;) {
    std::optional<std::pair<Frame, std::size_t>> parsed;
    try {
      parsed = parse_client_frame(buffered, kMaxMessage);
    } catch (const ProtocolError& e) {
      log::warn(kTarget, "closing a websocket after a protocol error", {{"error", e.what()}});
      peer->send(Opcode::close, "");
      return;
    }
    if (!parsed) {
      asio::error_code error;
      std::size_t n = peer->socket->read_some(asio::buffer(chunk), error);
      if (error) return;
      buffered.append(chunk, n);
      continue;
    }
    auto [frame, used] = std::move(*parsed);
    // Only the parsed frame is dropped. Further frames already buffered are handled before the
    // next read.
    buffered.erase(0, used);
    switch (frame.opcode) {
      case Opcode::ping:
        peer->send(Opcode::pong, frame.payload);
        break;
      case Opcode::close:
        peer->send(Opcode::close, "");
        return;
      case Opcode::text:
      case Opcode::continuation:
        // Fragments collect until one has fin set: "ab" without it, then "cd" with it, delivers
        // "abcd". A ping in between leaves the partial text alone.
        message += frame.payload;
        if (message.size() > kMaxMessage) return;
        if (frame.fin) {
          // Runs on this connection's thread, so a handler that blocks also delays reading the
          // next frame.
          on_message_(message);
          message.clear();
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace varn::bridge
