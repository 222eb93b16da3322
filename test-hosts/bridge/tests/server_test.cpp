// The bridge's loopback server with real sockets: peers that stop reading, and many idle
// connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server.hpp"
#include "websocket.hpp"

using namespace varn::bridge;

namespace {

constexpr const char* kToken = "secret";

// A plain blocking socket to the server; every read gives up after a minute, so a server that
// never answers fails the test instead of hanging it.
class Client {
 public:
  explicit Client(unsigned short port, bool connect_now = true) : port_(port), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect_now) connect();
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connect() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads more bytes into the buffer: false at the end of the stream or after the time limit.
  bool read_more() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // The WebSocket handshake, then a ping answered: the server counts this peer from then on.
  bool open_websocket() {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    if (!send("GET /ws?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"))
      return false;
    std::size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
      if (!read_more()) return false;
    if (buffered_.rfind("HTTP/1.1 101", 0) != 0) return false;
    buffered_.erase(0, end + 4);
    if (!send(std::string("\x89\x80\x00\x00\x00\x00", 6))) return false;  // a masked, empty ping
    auto pong = next_frame();
    return pong && pong->first == Opcode::pong;
  }

  // The next frame from the server: its opcode and payload; nothing once the stream ended.
  std::optional<std::pair<Opcode, std::string>> next_frame() {
    for (;;) {
      if (buffered_.size() >= 2) {
        auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffered_[i]); };
        std::uint64_t length = byte(1) & 0x7f;
        std::size_t at = 2;
        if (length >= 126) {
          const std::size_t bytes = length == 126 ? 2 : 8;
          if (buffered_.size() >= at + bytes) {
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | byte(at + i);
          }
          at += bytes;
        }
        if (buffered_.size() >= at && buffered_.size() - at >= length) {
          std::pair<Opcode, std::string> frame{static_cast<Opcode>(byte(0) & 0x0f), buffered_.substr(at, length)};
          buffered_.erase(0, at + length);
          return frame;
        }
      }
      if (!read_more()) return std::nullopt;
    }
  }

  // Reads and drops everything until the server ends the stream: false when it never does.
  bool reaches_end() {
    for (;;) {
      buffered_.clear();
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  unsigned short port_;
  int fd_;
  std::string buffered_;
};

// The processor time of each thread the process has now, read through descriptors opened up
// front, so that it can still be read once the descriptor table is full. Per thread: a
// spinning loop shows in its own thread however much the rest of a busy machine adds.
class ThreadTimes {
 public:
  ThreadTimes() : status_(::open("/proc/self/status", O_RDONLY | O_CLOEXEC)) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const int fd = ::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) stats_.push_back(fd);
    }
  }
  ~ThreadTimes() {
    for (int fd : stats_) ::close(fd);
    if (status_ >= 0) ::close(status_);
  }
  ThreadTimes(const ThreadTimes&) = delete;
  ThreadTimes& operator=(const ThreadTimes&) = delete;

  // Clock ticks of user and system time, one entry a thread, in a stable order.
  std::vector<long> ticks() const {
    std::vector<long> out;
    for (int fd : stats_) {
      char text[1024];
      const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      long total = 0;
      if (n > 0) {
        text[n] = '\0';
        // Fields after the name in parentheses, which may itself hold spaces: utime and
        // stime are the 12th and 13th of them.
        const char* rest = std::strrchr(text, ')');
        std::istringstream fields(rest ? rest + 1 : "");
        std::string field;
        for (int i = 1; i <= 13 && fields >> field; ++i)
          if (i >= 12) total += std::stol(field);
      }
      out.push_back(total);
    }
    return out;
  }
  std::size_t size() const { return stats_.size(); }

  // How many threads the process has now (0 when it cannot be read).
  std::size_t threads_now() const {
    char text[4096];
    const ssize_t n = status_ < 0 ? -1 : ::pread(status_, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char* at = std::strstr(text, "\nThreads:");
    return at ? std::strtoul(at + 9, nullptr, 10) : 0;
  }

 private:
  int status_;
  std::vector<int> stats_;
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

TEST(BridgeServer, APeerThatNeverReadsHoldsUpNoOtherAndIsLetGoOnceItFallsAQueueBehind) {
  Server server(varn::shell::AssetTable(), "default-src 'self'", kToken, [](std::string_view) {});
  server.start();
  Client stuck(server.port());
  Client reader(server.port());
  ASSERT_TRUE(stuck.open_websocket());
  ASSERT_TRUE(reader.open_websocket());

  // Far more than the stuck peer's socket buffers and its queue hold together.
  constexpr int kMessages = 100;
  std::thread sender([&server] {
    for (int i = 0; i < kMessages; ++i) server.broadcast(std::to_string(i) + ":" + std::string(1 << 20, 'x'));
    server.broadcast("last");
  });
  int received = 0;
  bool in_order = true;
  for (;;) {
    auto frame = reader.next_frame();
    ASSERT_TRUE(frame) << "the reader got " << received << " messages, then nothing";
    if (frame->second == "last") break;
    in_order = in_order && frame->second.rfind(std::to_string(received) + ":", 0) == 0;
    ++received;
  }
  sender.join();
  EXPECT_EQ(received, kMessages);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(stuck.reaches_end()) << "the peer that never read is still connected";
}

// The descriptors run out with 200 of 400 idle connections accepted: the other 200 wait in the
// backlog. The server then waits instead of retrying at once, and takes them once it can.
TEST(BridgeServer, WaitsWithoutSpinningWhileNoDescriptorIsLeftForAWaitingConnectionAndServesItLater) {
  Server server(varn::shell::AssetTable(), "default-src 'self'", kToken, [](std::string_view) {});
  server.start();
  const ThreadTimes threads;  // the accept loop's thread among them
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 400; ++i) idle.push_back(std::make_unique<Client>(server.port(), false));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = open_descriptors() + 200;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool all_connected = true;
  const std::size_t before_serving = threads.threads_now();
  for (auto& client : idle) all_connected = client->connect() && all_connected;
  // The window opens once the server has accepted all it can (one serving thread each): on a
  // busy machine starting 200 threads takes the accept loop well into a fixed pause.
  for (int i = 0; i < 6000 && threads.threads_now() < before_serving + 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::size_t serving = threads.threads_now() - before_serving;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // A spinning accept loop burns a processor however busy the machine is; a waiting one
  // nothing: a twentieth of the time is far from either.
  const auto window = std::chrono::milliseconds(1500);
  const auto cpu_before = threads.ticks();
  std::this_thread::sleep_for(window);
  const auto cpu_after = threads.ticks();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(all_connected);
  ASSERT_GE(serving, 200u) << "connections taken before the descriptors ran out";
  long busiest = 0;
  for (std::size_t i = 0; i < threads.size(); ++i) busiest = std::max(busiest, cpu_after[i] - cpu_before[i]);
  const auto spent = std::chrono::milliseconds(busiest * 1000 / ::sysconf(_SC_CLK_TCK));
  EXPECT_LT(spent, window / 20) << "processor time of the busiest thread while waiting for a descriptor";

  // The last to connect waited for a descriptor; it is answered once there are some again.
  Client& last = *idle.back();
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(last.send("GET /ws HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  ASSERT_TRUE(last.read_more()) << "the waiting connection was never served";
}
